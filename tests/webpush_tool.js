// Cross-checks for the push tests, printing one line:
//   node webpush_tool.js encrypt PLAINTEXT_B64URL SALT EPHEMERAL_PRIVATE RECEIVER_PUBLIC AUTH PAD
//     http_ece's aes128gcm body (one 4,096-byte record) in base64url;
//   node webpush_tool.js keys SUBJECT PUBLIC PRIVATE
//     "ok" when web-push takes the VAPID pair, else its complaint.
'use strict';
const crypto = require('crypto');
const ece = require('http_ece');
const webpush = require('web-push');

const b64url = (s) => Buffer.from(s, 'base64url');
const [mode, ...args] = process.argv.slice(2);
try {
  if (mode === 'encrypt') {
    const [plaintext, salt, ephemeral, receiver, auth, pad] = args;
    const ecdh = crypto.createECDH('prime256v1');
    ecdh.setPrivateKey(b64url(ephemeral));
    const body = ece.encrypt(b64url(plaintext), {
      version: 'aes128gcm',
      privateKey: ecdh,
      dh: b64url(receiver),
      authSecret: b64url(auth),
      salt: b64url(salt),
      rs: 4096,
      pad: parseInt(pad, 10),
    });
    console.log(body.toString('base64url'));
  } else if (mode === 'keys') {
    const [subject, publicKey, privateKey] = args;
    webpush.setVapidDetails(subject, publicKey, privateKey);
    const headers = webpush.getVapidHeaders('https://localhost', subject, publicKey, privateKey, 'aes128gcm');
    console.log(headers.Authorization.startsWith('vapid t=') ? 'ok' : 'no header');
  }
} catch (e) {
  console.log('error ' + e.message);
}
