// The polkit rule, run as polkit runs it: the file calls polkit.addRule, and
// the rule answers for an action and a subject.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const RULE = readFileSync(new URL("../50-pelgra-lab.rules", import.meta.url), "utf8");

// polkit's own result values.
const Result = {
  NO: "no", YES: "yes", AUTH_SELF: "auth_self", AUTH_SELF_KEEP: "auth_self_keep",
  AUTH_ADMIN: "auth_admin", AUTH_ADMIN_KEEP: "auth_admin_keep", NOT_HANDLED: "not_handled",
};

function loadRule() {
  const rules = [];
  vm.runInNewContext(RULE, { polkit: { Result, addRule: (f) => rules.push(f) } });
  assert.equal(rules.length, 1);
  return rules[0];
}

const MANAGE = "org.freedesktop.systemd1.manage-units";
const AGENT = "pelgra-ostrel.service";

// [case, action id, unit, subject's groups, answer (undefined: polkit's defaults decide)]
const CASES = [
  ["wheel member stops the agent", MANAGE, AGENT, ["wheel", "users"], Result.AUTH_ADMIN_KEEP],
  ["student stops the agent", MANAGE, AGENT, ["users"], Result.NO],
  ["user in no group", MANAGE, AGENT, [], Result.NO],
  ["wheel member manages another unit", MANAGE, "cups.service", ["wheel"], undefined],
  ["student manages another unit", MANAGE, "cups.service", ["users"], undefined],
  ["another action on the agent's unit", "org.freedesktop.systemd1.manage-unit-files", AGENT,
   ["users"], undefined],
];

for (const [name, id, unit, groups, answer] of CASES) {
  test(name, () => {
    const rule = loadRule();
    const action = { id, lookup: (key) => (key === "unit" ? unit : undefined) };
    const subject = { user: "someone", isInGroup: (g) => groups.includes(g) };
    assert.equal(rule(action, subject), answer);
  });
}
