// Browser sign-in on the LAN web port.
#include "httpapi/webui.h"

namespace quorlan::httpapi {

// Sign-in is not offered yet: every API call on the web port asks for it.
bool WebUI::webSessionOK(const Request&) { return false; }
void WebUI::clearSessions() {}
void WebUI::handleWebLogin(Request&, Response& res) { writeJSON(res, 403, errObj("网页界面未开启")); }
void WebUI::handleWebLogout(Request&, Response& res) { writeJSON(res, 200, Json{{"ok", true}}); }

}  // namespace quorlan::httpapi
