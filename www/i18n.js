// Page texts in Chinese (the default) and English. The choice is kept in
// localStorage; the daemon's own messages are shown as it sends them.
"use strict";

const TEXTS = {
  zh: {
    "lang.switch": "English", "web.signout": "退出网页",
    "signin.title": "登录网页界面", "signin.hint": "请输入服务器上设置的网页密码。",
    "signin.password": "网页密码", "signin.submit": "登录", "signin.busy": "正在验证…",
    "nav.status": "状态", "nav.nodes": "节点", "nav.settings": "设置", "nav.account": "账户", "nav.logs": "日志",
    "nav.profiles": "订阅", "nav.overrides": "覆写", "nav.custom": "自定义规则", "nav.updates": "更新",
    "nav.dashboard": "面板", "nav.diagnostics": "诊断",
    "state.unknown": "…", "state.on": "已连接", "state.off": "未连接", "state.busy": "连接中…",
    "state.down": "内核未运行",
    "conn.title": "连接", "conn.connect": "连接", "conn.reconnect": "重新连接", "conn.disconnect": "断开",
    "conn.core": "内核 {v}", "conn.nosub": "还没有订阅：请先在「账户」里登录。",
    "job.running": "{name}：进行中（{s} 秒）", "job.done": "{name}：完成", "job.failed": "{name}失败：{e}",
    "job.connect": "连接", "job.settings_save": "保存设置", "job.login": "登录", "job.refresh": "更新订阅",
    "job.busy": "已有同名任务在进行，正在跟进…",
    "acct.plan": "账户与套餐", "acct.none": "未登录服务账户", "acct.expired": "登录已过期：{email}",
    "acct.used": "已用 {used} / {total}", "acct.expire": "到期：{date}", "acct.noexpire": "长期有效",
    "acct.updated": "订阅更新于 {date}",
    "acct.title": "服务账户", "acct.email": "邮箱", "acct.password": "密码", "acct.login": "登录",
    "acct.refresh": "更新订阅", "acct.logout": "退出账户", "acct.logout_confirm": "退出服务账户并断开连接？",
    "acct.signed": "已登录：{email}", "acct.logged_out": "已退出账户",
    "mode.title": "代理模式", "mode.rule": "规则", "mode.global": "全局", "mode.direct": "直连",
    "mode.desc.rule": "按订阅的规则分流：国内直连，其余走代理。", "mode.desc.global": "所有流量都走当前选中的节点。",
    "mode.desc.direct": "所有流量都直连，不经过代理。",
    "port.title": "代理端口", "port.howto": "在本机使用：", "port.lan_on": "局域网设备可用（需要密码）",
    "port.lan_off": "仅本机可用", "port.auth": "已设置代理密码",
    "sys.title": "本机", "sys.tun": "TUN 接管本机流量", "sys.webui": "网页界面", "sys.version": "版本",
    "sys.trial": "（试用中，待确认）", "sys.listening": "端口 {port} 监听中", "sys.open_at": "局域网地址：{urls}", "sys.notlistening": "未监听",
    "on": "开启", "off": "关闭",
    "nodes.group": "策略组", "nodes.test": "测速", "nodes.now": "当前：{name}", "nodes.testing": "测速中…",
    "nodes.timeout": "超时", "nodes.none": "未连接：连接后才能查看节点。", "nodes.switched": "已切换到 {name}",
    "nodes.fixed": "此策略组自动选择，不能手动切换",
    "set.proxy": "代理端口", "set.port": "端口", "set.allow_lan": "允许局域网设备使用（需要代理密码）",
    "set.password": "代理密码", "set.password_keep": "留空表示不修改", "set.password_clear": "清除代理密码",
    "set.sub": "订阅", "set.auto_update": "自动更新订阅", "set.off": "关闭", "set.on": "开启",
    "set.h6": "每 6 小时", "set.h12": "每 12 小时", "set.h24": "每天", "set.h72": "每 3 天",
    "set.line": "线路（DNS 就近解析）", "set.core": "内核", "set.boot_connect": "开机自动连接",
    "set.ipv6": "IPv6 代理", "set.bt_direct": "BT 下载直连", "set.dns_mode": "DNS 模式", "set.sniffer": "流量嗅探",
    "set.sniff_match": "仅匹配规则", "set.log_level": "内核日志级别", "set.tun": "TUN",
    "set.tun_cli": "TUN 只能在服务器的命令行里修改：sudo quorlan set tun on|off",
    "set.tun_state": "TUN：{on}；排除：{ex}", "set.save": "保存", "set.saved": "已保存",
    "line.auto": "自动", "line.telecom": "电信", "line.unicom": "联通", "line.mobile": "移动", "line.cernet": "教育网",
    "line.overseas": "海外", "line.special1": "特殊线路 1", "line.special2": "特殊线路 2", "line.special3": "特殊线路 3",
    "logs.agent": "程序", "logs.core": "内核", "logs.filter": "筛选…", "logs.follow": "自动刷新", "logs.empty": "（没有日志）",
    "prof.title": "配置", "prof.edit": "修改配置", "prof.name": "名称", "prof.name_opt": "名称（可留空）",
    "prof.url": "订阅链接", "prof.ua": "User-Agent", "prof.interval": "自动更新间隔（小时，0 为关闭）",
    "prof.save": "保存", "prof.cancel": "取消", "prof.add": "从订阅链接添加", "prof.add_btn": "添加",
    "prof.activate_now": "添加后立即使用", "prof.upload": "上传配置文件", "prof.file": "配置文件（YAML）",
    "prof.upload_btn": "上传", "prof.kind.quorlan": "内置", "prof.kind.url": "订阅链接", "prof.kind.file": "本地文件",
    "prof.active": "使用中", "prof.locked": "不可修改", "prof.use": "使用", "prof.update": "更新", "prof.rename": "修改",
    "prof.delete": "删除", "prof.delete_confirm": "删除配置「{name}」？此操作不能撤销。", "prof.deleted": "已删除「{name}」",
    "prof.saved": "已保存", "prof.updated": "更新于 {date}", "prof.size": "大小 {size}", "prof.every": "每 {h} 小时自动更新",
    "prof.nocontent": "还没有内容", "prof.last_error": "上次更新失败：{e}",
    "prof.limits": "最多 {n} 个导入的配置，每个不超过 {size}", "prof.ua_default": "默认：{ua}",
    "prof.sending": "正在上传：{done} / {total}（{pct}%）", "prof.importing": "正在导入…",
    "prof.unchanged": "{name}：内容没有变化", "prof.changed": "{name}：已更新",
    "job.profile_add": "添加配置", "job.profile_import": "导入配置", "job.profile_switch": "切换配置",
    "job.profile_update": "更新配置",
    "err.network": "无法连接到服务器，请检查网络。", "err.http": "请求失败（{code}）",
  },
  en: {
    "lang.switch": "中文", "web.signout": "Sign out",
    "signin.title": "Sign in to the web UI", "signin.hint": "Enter the web password set on the server.",
    "signin.password": "Web password", "signin.submit": "Sign in", "signin.busy": "Checking…",
    "nav.status": "Status", "nav.nodes": "Nodes", "nav.settings": "Settings", "nav.account": "Account", "nav.logs": "Logs",
    "nav.profiles": "Profiles", "nav.overrides": "Overrides", "nav.custom": "Custom rules", "nav.updates": "Updates",
    "nav.dashboard": "Dashboard", "nav.diagnostics": "Diagnostics",
    "state.unknown": "…", "state.on": "Connected", "state.off": "Disconnected", "state.busy": "Connecting…",
    "state.down": "Core not running",
    "conn.title": "Connection", "conn.connect": "Connect", "conn.reconnect": "Reconnect", "conn.disconnect": "Disconnect",
    "conn.core": "Core {v}", "conn.nosub": "No subscription yet: sign in under Account first.",
    "job.running": "{name}: running ({s} s)", "job.done": "{name}: done", "job.failed": "{name} failed: {e}",
    "job.connect": "Connect", "job.settings_save": "Saving settings", "job.login": "Sign-in", "job.refresh": "Plan refresh",
    "job.busy": "The same task is already running; following it…",
    "acct.plan": "Account and plan", "acct.none": "Not signed in to the service", "acct.expired": "Session expired: {email}",
    "acct.used": "Used {used} of {total}", "acct.expire": "Expires {date}", "acct.noexpire": "No expiry",
    "acct.updated": "Plan updated {date}",
    "acct.title": "Service account", "acct.email": "E-mail", "acct.password": "Password", "acct.login": "Sign in",
    "acct.refresh": "Refresh plan", "acct.logout": "Sign out", "acct.logout_confirm": "Sign out of the service and disconnect?",
    "acct.signed": "Signed in: {email}", "acct.logged_out": "Signed out",
    "mode.title": "Routing mode", "mode.rule": "Rule", "mode.global": "Global", "mode.direct": "Direct",
    "mode.desc.rule": "The plan's rules decide: domestic sites direct, the rest through the proxy.",
    "mode.desc.global": "All traffic goes through the selected node.", "mode.desc.direct": "All traffic goes direct, no proxy.",
    "port.title": "Proxy port", "port.howto": "Use it on this host:", "port.lan_on": "LAN devices allowed (password required)",
    "port.lan_off": "This host only", "port.auth": "Proxy password set",
    "sys.title": "This host", "sys.tun": "TUN for this host's traffic", "sys.webui": "Web UI", "sys.version": "Version",
    "sys.trial": " (on trial, unconfirmed)", "sys.listening": "listening on port {port}", "sys.open_at": "LAN addresses: {urls}", "sys.notlistening": "not listening",
    "on": "on", "off": "off",
    "nodes.group": "Group", "nodes.test": "Test delay", "nodes.now": "Selected: {name}", "nodes.testing": "Testing…",
    "nodes.timeout": "timeout", "nodes.none": "Not connected: connect to see the nodes.", "nodes.switched": "Switched to {name}",
    "nodes.fixed": "This group chooses by itself and cannot be switched",
    "set.proxy": "Proxy port", "set.port": "Port", "set.allow_lan": "Allow LAN devices (needs a proxy password)",
    "set.password": "Proxy password", "set.password_keep": "leave empty to keep it", "set.password_clear": "Clear the proxy password",
    "set.sub": "Subscription", "set.auto_update": "Refresh the plan automatically", "set.off": "off", "set.on": "on",
    "set.h6": "every 6 hours", "set.h12": "every 12 hours", "set.h24": "daily", "set.h72": "every 3 days",
    "set.line": "Carrier line (nearby DNS answers)", "set.core": "Core", "set.boot_connect": "Connect at boot",
    "set.ipv6": "IPv6 proxying", "set.bt_direct": "BitTorrent goes direct", "set.dns_mode": "DNS mode", "set.sniffer": "Traffic sniffer",
    "set.sniff_match": "rules only", "set.log_level": "Core log level", "set.tun": "TUN",
    "set.tun_cli": "TUN is changed on the server's command line only: sudo quorlan set tun on|off",
    "set.tun_state": "TUN: {on}; excluded: {ex}", "set.save": "Save", "set.saved": "Saved",
    "line.auto": "automatic", "line.telecom": "China Telecom", "line.unicom": "China Unicom", "line.mobile": "China Mobile",
    "line.cernet": "CERNET", "line.overseas": "overseas", "line.special1": "special 1", "line.special2": "special 2", "line.special3": "special 3",
    "logs.agent": "Agent", "logs.core": "Core", "logs.filter": "Filter…", "logs.follow": "Follow", "logs.empty": "(no lines)",
    "prof.title": "Profiles", "prof.edit": "Edit profile", "prof.name": "Name", "prof.name_opt": "Name (optional)",
    "prof.url": "Subscription link", "prof.ua": "User-Agent", "prof.interval": "Update every (hours, 0 = never)",
    "prof.save": "Save", "prof.cancel": "Cancel", "prof.add": "Add from a link", "prof.add_btn": "Add",
    "prof.activate_now": "Use it once added", "prof.upload": "Upload a profile file", "prof.file": "Profile file (YAML)",
    "prof.upload_btn": "Upload", "prof.kind.quorlan": "built-in", "prof.kind.url": "link", "prof.kind.file": "file",
    "prof.active": "in use", "prof.locked": "locked", "prof.use": "Use", "prof.update": "Update", "prof.rename": "Edit",
    "prof.delete": "Delete", "prof.delete_confirm": "Delete the profile \u201c{name}\u201d? This cannot be undone.",
    "prof.deleted": "Deleted \u201c{name}\u201d",
    "prof.saved": "Saved", "prof.updated": "Updated {date}", "prof.size": "Size {size}", "prof.every": "updated every {h} h",
    "prof.nocontent": "no content yet", "prof.last_error": "Last update failed: {e}",
    "prof.limits": "At most {n} imported profiles of {size} each", "prof.ua_default": "default: {ua}",
    "prof.sending": "Uploading: {done} of {total} ({pct}%)", "prof.importing": "Importing…",
    "prof.unchanged": "{name}: content unchanged", "prof.changed": "{name}: updated",
    "job.profile_add": "Adding the profile", "job.profile_import": "Importing the profile", "job.profile_switch": "Switching profiles",
    "job.profile_update": "Updating the profile",
    "err.network": "Cannot reach the server; check the network.", "err.http": "Request failed ({code})",
  },
};

// The updates view (views_update.js).
Object.assign(TEXTS.zh, {
  "upd.title": "版本与更新", "upd.check": "检查更新", "upd.apply": "立即更新", "upd.part": "组件",
  "upd.installed": "已安装", "upd.latest": "最新", "upd.state": "状态", "upd.agent": "Quorlan", "upd.core": "内核",
  "upd.package": "软件包", "upd.available": "可更新", "upd.current": "已是最新", "upd.checking": "正在检查…",
  "upd.applying": "正在更新（{s} 秒）…", "upd.restarting": "更新完成，服务正在重启，请稍候刷新页面。",
  "upd.done": "更新完成", "upd.failed": "更新失败：{e}",
  "upd.server_hint": "服务器版不在网页里在线更新：请在服务器上运行 sudo quorlan upgrade（账号和设置会保留）。",
});
Object.assign(TEXTS.en, {
  "upd.title": "Versions and updates", "upd.check": "Check for updates", "upd.apply": "Update now", "upd.part": "Part",
  "upd.installed": "Installed", "upd.latest": "Latest", "upd.state": "State", "upd.agent": "Quorlan", "upd.core": "Core",
  "upd.package": "Package", "upd.available": "update available", "upd.current": "up to date",
  "upd.checking": "Checking…", "upd.applying": "Updating ({s} s)…",
  "upd.restarting": "Updated; the service is restarting. Reload the page in a moment.",
  "upd.done": "Updated", "upd.failed": "Update failed: {e}",
  "upd.server_hint": "The server edition does not update itself from this page: run sudo quorlan upgrade on the server (account and settings are kept).",
});

const LANG_KEY = "quorlan.lang";

const I18n = {
  lang: (() => {
    try { return localStorage.getItem(LANG_KEY) === "en" ? "en" : "zh"; } catch { return "zh"; }
  })(),

  // t("job.running", {name: "x", s: 3}) fills {name} and {s}.
  t(key, args) {
    let text = TEXTS[this.lang][key] ?? TEXTS.zh[key] ?? key;
    if (args) text = text.replace(/\{(\w+)\}/g, (m, k) => (k in args ? String(args[k]) : m));
    return text;
  },

  apply(root = document) {
    document.documentElement.lang = this.lang === "en" ? "en" : "zh-CN";
    for (const el of root.querySelectorAll("[data-i18n]")) el.textContent = this.t(el.dataset.i18n);
    for (const el of root.querySelectorAll("[data-i18n-ph]")) el.placeholder = this.t(el.dataset.i18nPh);
  },

  toggle() {
    this.lang = this.lang === "en" ? "zh" : "en";
    try { localStorage.setItem(LANG_KEY, this.lang); } catch { /* private mode: this page only */ }
    this.apply();
  },
};
