// The starter text of the override editor.
#include "mihomo/override_internal.h"

namespace quorlan::mihomo {

Result<OverrideDefault> OverrideContext::DefaultText() const { return Fail("没有可用的配置内容"); }

}  // namespace quorlan::mihomo
