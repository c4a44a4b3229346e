// Answers the checks the scale benchmark exported through casbin (RBAC with
// domains: one policy line per role holding all its permissions, each
// user's and group's role grants per domain) and compares the answers and
// the time per check with the benchmark's own. A caller presents its groups
// with its name, as it does to our authorizer: a check asks for the user,
// then for each group, until one is granted.
//   node casbin_compare.js <dir with node_modules/casbin> <policy file>
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const [casbinDir, policyFile] = process.argv.slice(2);
const casbin = require(path.join(casbinDir, 'node_modules', 'casbin'));

const modelText = `
[request_definition]
r = sub, dom, obj

[policy_definition]
p = sub, perms

[role_definition]
g = _, _, _

[policy_effect]
e = some(where (p.eft == allow))

[matchers]
m = (g(r.sub, p.sub, r.dom) || g(r.sub, p.sub, "platform")) && permMatch(r.obj, p.perms)
`;

// A role's permissions: exact texts, and patterns where "*" stands for one
// or more characters other than "." (the whole text anchored). Compiled
// once per policy line.
const compiled = new Map();
function matcherFor(perms) {
  let m = compiled.get(perms);
  if (m) return m;
  const exact = new Set();
  const patterns = [];
  for (const p of perms.split(' ')) {
    if (p.includes('*')) {
      const body = p.split('*').map((s) => s.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('[^.]+');
      patterns.push(new RegExp('^' + body + '$'));
    } else {
      exact.add(p);
    }
  }
  m = (req) => exact.has(req) || patterns.some((re) => re.test(req));
  compiled.set(perms, m);
  return m;
}

async function main() {
  const roles = [];
  const grants = [];
  const groupsOf = new Map();
  const checks = [];
  let ours = null;
  const lines = readline.createInterface({ input: fs.createReadStream(policyFile), crlfDelay: Infinity });
  for await (const line of lines) {
    const f = line.split('\t');
    switch (f[0]) {
      case 't': ours = { mean: +f[1], p50: +f[2], p99: +f[3] }; break;
      case 'r': roles.push([f[1], f[2]]); break;
      case 'g': grants.push([f[1], f[2], f[3]]); break;
      case 'm':
        if (!groupsOf.has(f[1])) groupsOf.set(f[1], []);
        groupsOf.get(f[1]).push(f[2]);
        break;
      case 'c': checks.push({ kind: f[1], sub: f[2], dom: f[3], obj: f[4], want: f[5] === '1' }); break;
      default: break;
    }
  }

  const loadStart = process.hrtime.bigint();
  const e = await casbin.newEnforcer(casbin.newModelFromString(modelText));
  e.addFunction('permMatch', (req, perms) => matcherFor(perms)(req));
  await e.addPolicies(roles);
  await e.addGroupingPolicies(grants);
  const loadMs = Number(process.hrtime.bigint() - loadStart) / 1e6;
  console.log(`casbin ${require(path.join(casbinDir, 'node_modules', 'casbin', 'package.json')).version}: ` +
    `${roles.length} role lines, ${grants.length} grant lines loaded in ${(loadMs / 1000).toFixed(2)} s`);

  let mismatches = 0;
  let granted = 0;
  let enforceCalls = 0;
  const times = [];
  for (const c of checks) {
    const t0 = process.hrtime.bigint();
    let got = await e.enforce(c.sub, c.dom, c.obj);
    enforceCalls++;
    for (const g of groupsOf.get(c.sub) || []) {
      if (got) break;
      got = await e.enforce(g, c.dom, c.obj);
      enforceCalls++;
    }
    times.push(Number(process.hrtime.bigint() - t0));
    if (got) granted++;
    if (got !== c.want) {
      if (mismatches < 5) console.log(`  differs: ${c.kind} ${c.sub} ${c.dom} ${c.obj}: casbin ${got}, ours ${c.want}`);
      mismatches++;
    }
  }
  times.sort((a, b) => a - b);
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  const pct = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(`casbin: ${checks.length} checks, ${granted} granted, ${mismatches} answers differ from ours`);
  console.log(`casbin per check: mean ${(mean / 1e3).toFixed(1)} us, p50 ${(pct(0.5) / 1e3).toFixed(1)} us, ` +
    `p99 ${(pct(0.99) / 1e3).toFixed(1)} us; ${(enforceCalls / checks.length).toFixed(2)} enforce calls a check, ` +
    `${(mean * checks.length / enforceCalls / 1e3).toFixed(1)} us each`);
  if (ours) {
    console.log(`ours per check:   mean ${(ours.mean / 1e3).toFixed(3)} us, p50 ${(ours.p50 / 1e3).toFixed(3)} us, ` +
      `p99 ${(ours.p99 / 1e3).toFixed(3)} us`);
    console.log(`ratio (casbin / ours): mean ${(mean / ours.mean).toFixed(0)}x, p50 ${(pct(0.5) / ours.p50).toFixed(0)}x`);
  }
  process.exitCode = mismatches === 0 ? 0 : 1;
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 2;
});
