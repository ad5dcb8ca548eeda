// A real OpenID provider on loopback for the sign-on tests.
//
//   node oidc_provider.mjs PORT REDIRECT_URI[,REDIRECT_URI...]
//
// Issuer http://127.0.0.1:PORT; one confidential client tunnel-client /
// tunnel-secret (client_secret_basic); one user alice / wonderland, signed in
// through a plain form (#username, #password, #signin) and never asked for
// consent. PKCE is not required: the relay's flow sends no code challenge.
import crypto from 'node:crypto';
import http from 'node:http';
import Provider from 'oidc-provider';

const PORT = Number(process.argv[2] || 9000);
const ISSUER = `http://127.0.0.1:${PORT}`;
const REDIRECT_URIS = (process.argv[3] || 'http://127.0.0.1:8081/oidc/callback').split(',');

const USERS = { alice: { password: 'wonderland', email: 'alice@example.test', name: 'Alice Liddell' } };

const jwk = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });
Object.assign(jwk, { kid: 'test-rs256', use: 'sig', alg: 'RS256' });

const provider = new Provider(ISSUER, {
  clients: [{
    client_id: 'tunnel-client',
    client_secret: 'tunnel-secret',
    redirect_uris: REDIRECT_URIS,
    grant_types: ['authorization_code'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_basic',
  }],
  jwks: { keys: [jwk] },
  cookies: { keys: ['qrytide-test-cookie-key'] },
  // The e-mail address and name go into the ID token too.
  conformIdTokenClaims: false,
  claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name', 'preferred_username'] },
  scopes: ['openid', 'email', 'profile'],
  pkce: { required: () => false },
  features: { devInteractions: { enabled: false } },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  findAccount: async (ctx, sub) => USERS[sub] && {
    accountId: sub,
    claims: async () => ({ sub, email: USERS[sub].email, email_verified: true, name: USERS[sub].name, preferred_username: sub }),
  },
  // A first-party client: the grant is made at once, without a consent page.
  async loadExistingGrant(ctx) {
    const id = ctx.oidc.result?.consent?.grantId || ctx.oidc.session.grantIdFor(ctx.oidc.client.clientId);
    if (id) return ctx.oidc.provider.Grant.find(id);
    const grant = new ctx.oidc.provider.Grant({ clientId: ctx.oidc.client.clientId, accountId: ctx.oidc.session.accountId });
    grant.addOIDCScope(ctx.oidc.params.scope || 'openid');
    await grant.save();
    return grant;
  },
});

const loginForm = (uid, note = '') => `<!doctype html><title>Sign in</title>${note}
<form method="post" action="/interaction/${uid}/login">
<input id="username" name="username"> <input id="password" name="password" type="password">
<button id="signin" type="submit">Sign in</button></form>`;

const readForm = (req) => new Promise((resolve) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => resolve(new URLSearchParams(body)));
});

const callback = provider.callback();
const server = http.createServer(async (req, res) => {
  const m = req.url.match(/^\/interaction\/([^/?]+)(\/login)?/);
  if (!m) return callback(req, res);
  try {
    const details = await provider.interactionDetails(req, res);
    if (!m[2]) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(loginForm(details.uid));
    }
    const form = await readForm(req);
    const user = USERS[form.get('username')];
    if (!user || user.password !== form.get('password')) {
      res.writeHead(401, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(loginForm(details.uid, '<p id="error">Wrong user name or password.</p>'));
    }
    await provider.interactionFinished(req, res, { login: { accountId: form.get('username') } },
      { mergeWithLastSubmission: false });
  } catch (err) {
    res.writeHead(400, { 'Content-Type': 'text/plain' });
    res.end(String(err));
  }
});
server.listen(PORT, '127.0.0.1', () => console.log(`listening on ${ISSUER}`));
