// A client application signing a user in through the OIDC facade with the
// openid-client package, as a relying party of the platform would.
//
// The facade speaks its API's JSON dialect: the discovery document and the
// token and user-info answers use lowerCamelCase member names, and the token
// route takes a JSON body. `facadeFetch` below is the relying party's
// adapter: it turns openid-client's standard requests for the facade's
// routes into that dialect and the answers back into standard members.
// Everything else (the authorization request, state and nonce, the checks of
// the ID token's claims and of its signature against the key set the
// discovery document names) is openid-client's own.
//
// Input (environment): FACADE_URL (".../apis/orvane.io/v1alpha1"),
// RP_CLIENT_ID, RP_CLIENT_SECRET, RP_REDIRECT_URI, RP_USERNAME, RP_PASSWORD,
// RP_RESULT_FILE. The result (JSON) goes to RP_RESULT_FILE, which may hold
// tokens; standard output gets one line without any.
import { webcrypto } from 'node:crypto';
import { writeFileSync } from 'node:fs';

// Node.js before 19 has Web Crypto only as a module: openid-client expects
// the global, so it is loaded after the global is set.
if (!globalThis.crypto) globalThis.crypto = webcrypto;
const client = await import('openid-client');

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const facade = env('FACADE_URL').replace(/\/+$/, '');
const clientId = env('RP_CLIENT_ID');
const clientSecret = env('RP_CLIENT_SECRET');
const redirectUri = env('RP_REDIRECT_URI');
const username = env('RP_USERNAME');
const password = env('RP_PASSWORD');
const resultFile = env('RP_RESULT_FILE');

const discoveryUrl = `${facade}/.well-known/openid-configuration`;
const tokenUrl = `${facade}/oidc/token`;
const userInfoUrl = `${facade}/oidc/userinfo`;

const snake = (name) => name.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
// Standard member names; empty texts dropped (the facade writes every field).
function standardMembers(doc, rename = {}) {
  const out = {};
  for (const [k, v] of Object.entries(doc)) {
    if (v === '' || (Array.isArray(v) && v.length === 0)) continue;
    out[rename[k] ?? snake(k)] = v;
  }
  return out;
}
const jsonResponse = (status, body) =>
  new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

let facadeDiscovery = null;
const seen = [];

async function facadeFetch(url, options) {
  seen.push(`${options.method} ${url}`);
  if (url === discoveryUrl) {
    const r = await fetch(url, { headers: { accept: 'application/json' }, signal: options.signal });
    if (r.status !== 200) return r;
    facadeDiscovery = await r.json();
    const metadata = standardMembers(facadeDiscovery);
    // This relying party exchanges codes and reads user info through the facade.
    metadata.token_endpoint = tokenUrl;
    metadata.userinfo_endpoint = userInfoUrl;
    return jsonResponse(200, metadata);
  }
  if (url === tokenUrl) {
    const form = new URLSearchParams(options.body);
    const body = {};
    for (const [k, v] of form.entries()) body[k.replace(/_([a-z])/g, (_, c) => c.toUpperCase())] = v;
    const r = await fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'application/json' },
      body: JSON.stringify(body),
      signal: options.signal,
    });
    const answer = await r.json();
    if (r.status !== 200) {
      // The facade's failure as an OAuth error, its text kept.
      return jsonResponse(400, { error: 'facade_error', error_description: `${r.status}: ${answer.message}` });
    }
    return jsonResponse(200, standardMembers(answer, { notBeforePolicy: 'not-before-policy' }));
  }
  if (url === userInfoUrl) {
    const r = await fetch(url, { headers: options.headers, signal: options.signal });
    if (r.status !== 200) return r;
    return jsonResponse(200, standardMembers(await r.json()));
  }
  return fetch(url, options);
}

const result = { steps: [] };
try {
  const config = await client.discovery(
    new URL(discoveryUrl),
    clientId,
    undefined,
    client.ClientSecretPost(clientSecret),
    { execute: [client.allowInsecureRequests], [client.customFetch]: facadeFetch },
  );
  client.enableNonRepudiationChecks(config);
  result.facadeDiscovery = facadeDiscovery;
  result.steps.push('discovery');

  const state = client.randomState();
  const nonce = client.randomNonce();
  const authorizationUrl = client.buildAuthorizationUrl(config, {
    redirect_uri: redirectUri,
    scope: 'openid profile email',
    state,
    nonce,
    // The identity-server stand-in signs the user in from the query.
    username,
    password,
  });
  result.authorizationEndpoint = authorizationUrl.origin + authorizationUrl.pathname;
  const login = await fetch(authorizationUrl, { redirect: 'manual' });
  const location = login.headers.get('location');
  if (login.status !== 302 || !location) throw new Error(`authorization endpoint answered ${login.status}`);
  const callback = new URL(location);
  result.steps.push('authorization');

  // A forged state is refused before any token request.
  try {
    await client.authorizationCodeGrant(config, callback, { expectedState: client.randomState(), expectedNonce: nonce });
    result.forgedState = 'accepted';
  } catch (e) {
    result.forgedState = `${e.message}: ${e.cause?.message ?? ''}`;
  }

  const tokens = await client.authorizationCodeGrant(config, callback, {
    expectedState: state,
    expectedNonce: nonce,
    idTokenExpected: true,
  });
  result.steps.push('token');
  const claims = tokens.claims();
  result.idTokenClaims = claims;
  result.idToken = tokens.id_token;
  result.tokenType = tokens.token_type;

  // The same code a second time.
  try {
    await client.authorizationCodeGrant(config, callback, { expectedState: state, expectedNonce: nonce });
    result.replayedCode = 'accepted';
  } catch (e) {
    result.replayedCode = `${e.message} ${e.error_description ?? e.cause?.error_description ?? ''}`.trim();
  }

  result.userInfo = await client.fetchUserInfo(config, tokens.access_token, claims.sub);
  result.steps.push('userinfo');

  const refreshed = await client.refreshTokenGrant(config, tokens.refresh_token);
  result.refreshedSubject = refreshed.claims()?.sub ?? '';
  result.steps.push('refresh');
} catch (e) {
  result.error = `${e.name}: ${e.message}`;
  // The cause may quote a token answer: the result file only.
  result.errorCause = e.cause ?? null;
}
result.requests = seen;
writeFileSync(resultFile, JSON.stringify(result), { mode: 0o600 });
console.log(result.error ? `relying party failed after [${result.steps}]: ${result.error}` : `relying party: ${result.steps}`);
process.exit(result.error ? 1 : 0);
