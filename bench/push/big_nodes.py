#!/usr/bin/python3
"""Fake tesk nodes serving one large upstream document each, for memory.sh.

usage: big_nodes.py N BYTES [PORT]

Listens on N loopback addresses (127.87.<i/250>.<i%250+1>) at PORT (tesk's node port, 1992, by
default). A GET is answered with a node document of about BYTES bytes (the server list at
cluster.0.servers, then padding) with a Content-Length; a PUT's body is read and dropped as it
arrives, and answered "ok". Prints "ready" once listening; then reads commands on stdin:
"count" prints "<PUTs received> <smallest PUT body> <largest PUT body>" and resets the counts. End
of input stops the nodes. Nothing is kept per request, so the nodes' own memory stays small
whatever the documents' size.
"""
import asyncio
import sys

n = int(sys.argv[1])
size = int(sys.argv[2])
port = int(sys.argv[3]) if len(sys.argv) > 3 else 1992

head = b'{"cluster":[{"name":"web","servers":[{"fail_timeout":30,"host":"192.0.2.99",' \
       b'"max_fails":6,"port":1,"weight":1}]}],"version":1,"pad":"'
tail = b'"}'
doc = head + b"x" * max(0, size - len(head) - len(tail)) + tail
answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
          % len(doc))
ok = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n" \
     b'{"result":"ok"}'
puts = []


async def serve(reader, writer):
    try:
        while True:
            head_bytes = await reader.readuntil(b"\r\n\r\n")
            lines = head_bytes.decode("latin-1").split("\r\n")
            method = lines[0].split(" ")[0]
            length = 0
            closes = False
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "content-length":
                    length = int(value)
                elif name.lower() == "connection" and "close" in value.lower():
                    closes = True
            left = length
            while left > 0:
                chunk = await reader.read(min(left, 1 << 20))
                if not chunk:
                    return
                left -= len(chunk)
            if method == "GET":
                writer.write(answer)
                writer.write(doc)
            else:
                puts.append(length)
                writer.write(ok)
            await writer.drain()
            if closes:
                break
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def commands():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        if line.strip() == "count":
            print(len(puts), min(puts, default=0), max(puts, default=0), flush=True)
            puts.clear()


async def main():
    servers = []
    for i in range(n):
        host = "127.87.%d.%d" % (i // 250, i % 250 + 1)
        servers.append(await asyncio.start_server(serve, host, port, backlog=1024,
                                                  limit=1 << 20))
    print("ready", flush=True)
    await commands()
    for s in servers:
        s.close()


asyncio.run(main())
