#!/usr/bin/python3
"""The comparison client for the push benchmark: GET then PUT to every node, in parallel.

Pure asyncio streams, one connection per request ("Connection: close"), a 10 s limit per
request, the same request heads as kedo. All GETs run at once, then all PUTs at once.

usage: asyncio_push.py NODES PORT [PATH]
Nodes are 127.88.<i/250>.<i%250+1>, as in push_bench. Prints the number of failed requests and
exits non-zero when any failed.
"""
import asyncio
import resource
import sys

TIMEOUT = 10.0
BODY = b'{"servers":[{"host":"192.0.2.10","port":5100}]}'


def hosts(n):
    return ["127.88.%d.%d" % (i // 250, i % 250 + 1) for i in range(n)]


async def exchange(host, port, head, body):
    reader, writer = await asyncio.open_connection(host, port)
    try:
        writer.write(head + body)
        await writer.drain()
        data = await reader.read()  # the server closes after the answer
    finally:
        writer.close()
    line = data.split(b"\r\n", 1)[0].split(b" ")
    if len(line) < 2 or not line[0].startswith(b"HTTP/"):
        raise RuntimeError("malformed answer from %s" % host)
    status = int(line[1])
    body_at = data.find(b"\r\n\r\n")
    if status >= 400:
        raise RuntimeError("%s: status %d" % (host, status))
    return data[body_at + 4:]


async def one(method, host, port, path):
    head = "%s /%s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: kedo\r\nConnection: close\r\n" % (
        method, path, host, port)
    body = b""
    if method == "PUT":
        body = BODY
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    head += "\r\n"
    try:
        await asyncio.wait_for(exchange(host, port, head.encode(), body), TIMEOUT)
        return True
    except Exception:  # noqa: BLE001 - every failure counts the same
        return False


async def fanout(method, nodes, port, path):
    results = await asyncio.gather(*(one(method, h, port, path) for h in nodes))
    return sum(1 for ok in results if not ok)


async def main():
    n = int(sys.argv[1])
    port = int(sys.argv[2])
    path = sys.argv[3] if len(sys.argv) > 3 else "upstream/web"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    nodes = hosts(n)
    failed = await fanout("GET", nodes, port, path)
    failed += await fanout("PUT", nodes, port, path)
    print("failed %d" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
