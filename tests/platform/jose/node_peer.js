#!/usr/bin/env node
// A second opinion on JWS from node's crypto module.
//
//   node node_peer.js verify ALG KEYFILE TOKEN
//       KEYFILE holds a public JWK (ES256) or the base64url HMAC secret
//       (HS256); prints "valid" and exits 0 when TOKEN's header names ALG and
//       its signature checks out, else prints "invalid" and exits 1.
//   node node_peer.js sign PAYLOAD
//       makes a fresh key for each asymmetric algorithm and prints
//       {"keys":[public JWKs],"tokens":[{"alg","kid","token"}]}.
'use strict';
const crypto = require('crypto');
const fs = require('fs');

const b64u = (buf) => Buffer.from(buf).toString('base64url');
const [mode, ...args] = process.argv.slice(2);

if (mode === 'verify') {
  const [alg, keyFile, token] = args;
  const [h, p, s] = token.split('.');
  const input = Buffer.from(`${h}.${p}`);
  const sig = Buffer.from(s, 'base64url');
  const keyText = fs.readFileSync(keyFile, 'utf8').trim();
  let ok = JSON.parse(Buffer.from(h, 'base64url').toString()).alg === alg;
  if (alg === 'HS256') {
    const mac = crypto.createHmac('sha256', Buffer.from(keyText, 'base64url')).update(input).digest();
    ok = ok && mac.length === sig.length && crypto.timingSafeEqual(mac, sig);
  } else if (alg === 'ES256') {
    const key = crypto.createPublicKey({ key: JSON.parse(keyText), format: 'jwk' });
    ok = ok && crypto.verify('sha256', input, { key, dsaEncoding: 'ieee-p1363' }, sig);
  } else {
    ok = false;
  }
  process.stdout.write(ok ? 'valid\n' : 'invalid\n');
  process.exit(ok ? 0 : 1);
} else if (mode === 'sign') {
  const payload = args[0];
  const pss = (saltLength) => ({ padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength });
  const p1363 = { dsaEncoding: 'ieee-p1363' };
  const rsa = ['rsa', { modulusLength: 2048 }];
  const specs = [
    ['RS256', ...rsa, 'sha256', {}],
    ['RS384', ...rsa, 'sha384', {}],
    ['RS512', ...rsa, 'sha512', {}],
    ['PS256', ...rsa, 'sha256', pss(32)],
    ['PS384', ...rsa, 'sha384', pss(48)],
    ['PS512', ...rsa, 'sha512', pss(64)],
    ['ES256', 'ec', { namedCurve: 'P-256' }, 'sha256', p1363],
    ['ES384', 'ec', { namedCurve: 'P-384' }, 'sha384', p1363],
    ['ES512', 'ec', { namedCurve: 'P-521' }, 'sha512', p1363],
    ['EdDSA', 'ed25519', {}, null, {}],
  ];
  const keys = [];
  const tokens = [];
  for (const [alg, type, options, hash, signOptions] of specs) {
    const { publicKey, privateKey } = crypto.generateKeyPairSync(type, options);
    const kid = alg.toLowerCase();
    keys.push({ ...publicKey.export({ format: 'jwk' }), kid, use: 'sig' });
    const h = b64u(JSON.stringify({ alg, kid }));
    const p = b64u(payload);
    const sig = crypto.sign(hash, Buffer.from(`${h}.${p}`), { key: privateKey, ...signOptions });
    tokens.push({ alg, kid, token: `${h}.${p}.${b64u(sig)}` });
  }
  process.stdout.write(JSON.stringify({ keys, tokens }));
} else {
  process.stderr.write('usage: node_peer.js verify ALG KEYFILE TOKEN | sign PAYLOAD\n');
  process.exit(2);
}
