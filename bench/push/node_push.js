// The second comparison client for the push benchmark: GET then PUT to every node with node's
// http module, one connection per request ("Connection: close", no agent), a 10 s limit per
// request, the same request heads as kedo. All GETs run at once, then all PUTs at once.
//
// usage: node node_push.js NODES PORT [PATH]
// Nodes are 127.88.<i/250>.<i%250+1>, as in push_bench. Prints the number of failed requests.
'use strict';
const http = require('http');

const TIMEOUT_MS = 10000;
const BODY = Buffer.from('{"servers":[{"host":"192.0.2.10","port":5100}]}');

function one(method, host, port, path) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (ok) => {
      if (!done) {
        done = true;
        clearTimeout(timer);
        resolve(ok);
      }
    };
    const headers = {'User-Agent': 'kedo', Connection: 'close'};
    if (method === 'PUT') {
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = BODY.length;
    }
    const req = http.request({host, port, method, path: '/' + path, headers, agent: false}, (res) => {
      res.on('data', () => {});
      res.on('end', () => finish(res.statusCode < 400));
      res.on('error', () => finish(false));
    });
    const timer = setTimeout(() => {
      req.destroy(new Error('timed out'));
      finish(false);
    }, TIMEOUT_MS);
    req.on('error', () => finish(false));
    req.end(method === 'PUT' ? BODY : undefined);
  });
}

async function fanout(method, nodes, port, path) {
  const results = await Promise.all(nodes.map((h) => one(method, h, port, path)));
  return results.filter((ok) => !ok).length;
}

async function main() {
  const n = Number(process.argv[2]);
  const port = Number(process.argv[3]);
  const path = process.argv[4] || 'upstream/web';
  const nodes = [];
  for (let i = 0; i < n; i++) nodes.push(`127.88.${Math.floor(i / 250)}.${(i % 250) + 1}`);
  let failed = await fanout('GET', nodes, port, path);
  failed += await fanout('PUT', nodes, port, path);
  console.log(`failed ${failed}`);
  process.exitCode = failed ? 1 : 0;
}

main();
