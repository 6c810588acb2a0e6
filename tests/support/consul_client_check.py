"""Seeds and reads a Consul-compatible server through Debian's python3-consul client.

usage: consul_client_check.py PORT [TOKEN]
       consul_client_check.py --denied PORT
       consul_client_check.py --cas PORT

Prints one JSON object describing everything the client saw, for comparison by the caller.
Exits with status 77 when the client library is not installed.
"""
import base64
import json
import sys

try:
    import consul
except ImportError:
    sys.exit(77)

WRITES = {
    "config/kedo": '{"enable": true, "services": {"orvane": ["127.0.0.1"]}}',
    "config/orvane/upstreams/a+b@c,d=e": '{"servers": []}',
    "config/orvane/upstreams/sp ace": "x",
    "config/orvane/upstreams/web": '{"servers": [{"host": "h", "port": 1}]}',
    "config/orvane/upstreamsx": "outside the slash",
    "config/empty": None,
}


def main():
    port = int(sys.argv[1])
    token = sys.argv[2] if len(sys.argv) > 2 else None
    c = consul.Consul(host="127.0.0.1", port=port, token=token)
    out = {"put": {}, "get": {}, "index_types": []}
    for key, value in WRITES.items():
        out["put"][key] = c.kv.put(key, value)
    for key in list(WRITES) + ["config/missing"]:
        index, entry = c.kv.get(key)
        out["index_types"].append(type(index).__name__)
        if entry is None:
            out["get"][key] = {"missing": True}
        else:
            value = entry["Value"]
            out["get"][key] = {
                "key": entry["Key"],
                "value": None if value is None else base64.b64encode(value).decode(),
                "modify_index": entry["ModifyIndex"],
            }
    _, out["keys"] = c.kv.get("config/orvane/upstreams", keys=True)
    _, out["keys_separator"] = c.kv.get("config/", keys=True, separator="/")
    _, out["keys_none"] = c.kv.get("nothing/", keys=True)
    _, recursed = c.kv.get("config/orvane/", recurse=True)
    out["recurse_keys"] = [e["Key"] for e in recursed]

    out["register"] = c.catalog.register(
        "node-a", "10.0.0.1", service={"service": "orvane", "port": 1994, "tags": ["v1"]})
    c.catalog.register("node-b", "10.0.0.2",
                       service={"service": "orvane", "id": "orvane-2", "address": "192.0.2.9",
                                "port": 1994, "tags": ["v2"]})
    _, out["services"] = c.catalog.services()
    _, entries = c.catalog.service("orvane")
    out["service"] = [[e["Node"], e["Address"], e["ServiceID"], e["ServiceAddress"],
                       e["ServicePort"], e["ServiceTags"]] for e in entries]
    _, out["unknown_service"] = c.catalog.service("nope")
    out["delete"] = c.kv.delete("config/orvane/upstreamsx")
    _, gone = c.kv.get("config/orvane/upstreamsx")
    out["deleted_is_missing"] = gone is None
    json.dump(out, sys.stdout, sort_keys=True)


def denied():
    """Without a token against a server with ACLs on: which exceptions come back."""
    port = int(sys.argv[2])
    c = consul.Consul(host="127.0.0.1", port=port)
    result = {}
    for name, call in (("get", lambda: c.kv.get("config/kedo")),
                       ("put", lambda: c.kv.put("config/kedo", "x"))):
        try:
            call()
            result[name] = "no error"
        except consul.ACLPermissionDenied as e:
            result[name] = "ACLPermissionDenied: " + str(e)
        except consul.ConsulException as e:
            result[name] = type(e).__name__ + ": " + str(e)
    _, result["keys"] = c.kv.get("config/", keys=True)
    json.dump(result, sys.stdout, sort_keys=True)


def check_and_set():
    """Check-and-set writes: the index of a read, a stale index, and 0 for a new key."""
    port = int(sys.argv[2])
    c = consul.Consul(host="127.0.0.1", port=port)
    out = {}
    out["plain"] = c.kv.put("cas/doc", "v1")
    _, entry = c.kv.get("cas/doc")
    read = entry["ModifyIndex"]
    out["current"] = c.kv.put("cas/doc", "v2", cas=read)
    out["stale"] = c.kv.put("cas/doc", "v3", cas=read)
    out["create"] = c.kv.put("cas/new", "n1", cas=0)
    out["create_again"] = c.kv.put("cas/new", "n2", cas=0)
    out["missing_with_index"] = c.kv.put("cas/absent", "a", cas=read)
    out["values"] = {}
    for key in ("cas/doc", "cas/new", "cas/absent"):
        _, entry = c.kv.get(key)
        out["values"][key] = None if entry is None else entry["Value"].decode()
    json.dump(out, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    if sys.argv[1] == "--denied":
        denied()
    elif sys.argv[1] == "--cas":
        check_and_set()
    else:
        main()
