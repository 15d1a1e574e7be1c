// A Web Push service for the push tests: an HTTPS server on 127.0.0.1 that checks every request
// as a push service would (the VAPID token against its key, the headers, the 4,096-byte body,
// which it decrypts with the browser's keys) and answers the statuses scripted per endpoint.
//   node webpush_peer.js CERT KEY SCRIPT LOG SUBJECT
// SCRIPT, read again for every request: {"/path": {"privateKey": b64url, "auth": b64url,
// "statuses": [201, ...], "hold": true}}; the last status repeats; a held endpoint logs its
// request at once but answers only once the file SCRIPT.release exists. LOG gets one JSON line per
// request. Prints "ready PORT" once listening.
'use strict';
const fs = require('fs');
const https = require('https');
const crypto = require('crypto');
const ece = require('http_ece');

const [certFile, keyFile, scriptFile, logFile, subject] = process.argv.slice(2);
const seen = {};

const b64url = (s) => Buffer.from(s, 'base64url');

// The checks of one request; the first failure is the answer's reason.
function check(req, body, problems) {
  const auth = /^vapid t=([^,]+), k=([A-Za-z0-9_-]+)$/.exec(req.headers.authorization || '');
  if (!auth) return problems.push('authorization: ' + req.headers.authorization);
  const [head, claims, sig] = auth[1].split('.');
  const point = b64url(auth[2]);
  const key = crypto.createPublicKey({
    key: {
      kty: 'EC',
      crv: 'P-256',
      x: point.subarray(1, 33).toString('base64url'),
      y: point.subarray(33, 65).toString('base64url')
    },
    format: 'jwk',
  });
  const signed =
      crypto.verify('sha256', Buffer.from(head + '.' + claims), {key, dsaEncoding: 'ieee-p1363'}, b64url(sig));
  if (!signed) problems.push('signature');
  const header = JSON.parse(b64url(head).toString());
  if (header.typ !== 'JWT' || header.alg !== 'ES256') problems.push('jwt header ' + JSON.stringify(header));
  const c = JSON.parse(b64url(claims).toString());
  if (c.aud !== 'https://' + req.headers.host) problems.push('aud ' + c.aud);
  if (c.sub !== subject) problems.push('sub ' + c.sub);
  if (!Number.isInteger(c.exp)) problems.push('exp ' + c.exp);
  if (req.headers['content-encoding'] !== 'aes128gcm') problems.push('content-encoding');
  if (req.headers['content-type'] !== 'application/octet-stream') problems.push('content-type');
  if ('topic' in req.headers) problems.push('topic');
  if (!/^[0-9]+$/.test(req.headers.ttl || '')) problems.push('ttl ' + req.headers.ttl);
  if (!['normal', 'high'].includes(req.headers.urgency)) problems.push('urgency ' + req.headers.urgency);
  if (body.length !== 4096) problems.push('body length ' + body.length);
  return c;
}

const server = https.createServer({cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile)}, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const path = req.url;
    const entry = JSON.parse(fs.readFileSync(scriptFile, 'utf8'))[path];
    const problems = [];
    let claims = null;
    let payload = null;
    try {
      if (req.method !== 'POST') problems.push('method ' + req.method);
      claims = check(req, body, problems);
      if (entry) {
        const ecdh = crypto.createECDH('prime256v1');
        ecdh.setPrivateKey(b64url(entry.privateKey));
        payload = ece.decrypt(body, {version: 'aes128gcm', privateKey: ecdh, authSecret: b64url(entry.auth)})
                      .toString('utf8');
      } else {
        problems.push('unknown endpoint');
      }
    } catch (e) {
      problems.push('error ' + e.message);
    }
    const n = (seen[path] = (seen[path] || 0) + 1);
    const statuses = (entry && entry.statuses) || [404];
    const status = problems.length ? 400 : statuses[Math.min(n, statuses.length) - 1];
    fs.appendFileSync(logFile, JSON.stringify({
      path,
      status,
      problems,
      claims,
      payload,
      ttl: req.headers.ttl,
      urgency: req.headers.urgency,
    }) + '\n');
    const answer = () => {
      res.writeHead(status, status >= 300 && status < 400 ? {Location: 'https://localhost/elsewhere'} : {});
      // More than the client reads: it must stop after 4,096 bytes.
      res.end('x'.repeat(status === 201 ? 0 : 10000));
    };
    if (!(entry && entry.hold)) return answer();
    const wait = setInterval(() => {
      if (fs.existsSync(scriptFile + '.release')) {
        clearInterval(wait);
        answer();
      }
    }, 10);
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write('ready ' + server.address().port + '\n'));
