#!/usr/bin/python3
"""Reads a generated configuration with PyYAML and checks what the agent owns."""
import sys

import yaml

plane, path = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8") as f:
    doc = yaml.safe_load(f)

problems = []


def want(cond, what):
    if not cond:
        problems.append(what)


want(doc["external-controller"] == "127.0.0.1:9090", "controller address")
want(doc["secret"] == "s3cret", "secret")
want(doc["mixed-port"] == 7890, "mixed-port")
want(doc["mode"] == "rule", "mode")
want(doc["sniffer"]["sniff"]["HTTP"]["ports"] == [80, "8080-8880"], "sniffer ports")
if plane == "tun":
    tun = doc["tun"]
    want(tun["iproute2-table-index"] == 493 and tun["device"] == "utun" and tun["dns-hijack"] == ["any:53"], "tun")
    want(doc["dns"]["listen"] == ":1053", "dns listen")
elif plane == "redirect":
    want(doc["redir-port"] == 7892 and doc["tproxy-port"] == 7895 and doc["routing-mark"] == 494, "redirect ports")
    want("tun" not in doc, "no tun")
elif plane == "port-only":
    want("tun" not in doc and "redir-port" not in doc, "no capture")
    want(doc["dns"]["listen"] == "127.0.0.1:1053", "dns listen")
elif plane == "server":
    want(doc["authentication"] == ["u:p"] and doc["allow-lan"] is True, "server inbound")
    want("tun" not in doc and "listen" not in doc["dns"], "server dns")
elif plane == "server-tun":
    tun = doc["tun"]
    want(tun["iproute2-table-index"] == 493 and tun["iproute2-rule-index"] == 9600, "server tun")
    want(tun["route-exclude-address"] == ["192.168.0.0/16"], "route exclude")
    want(doc["bind-address"] == "127.0.0.1", "bind address")

expected = ["123", "0777", "true", "null", "1e3", "~", "yes", "y", "on", "1:20", 123, 1.5, True, "a: b", "#c",
            "*d", "&e", "!f", "%g", "@h", "l1\nl2", "2001-12-14", "0b101", "1_000", "中文"]
got = doc["x-values"]
for w, g in zip(expected, got):
    want(type(w) is type(g) and w == g, "value %r read back as %r" % (w, g))
want(len(got) == len(expected), "value count")

if problems:
    print(plane + ": " + "; ".join(problems))
    sys.exit(1)
