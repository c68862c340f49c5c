#!/usr/bin/env node
// Checks Kubernetes manifests without a cluster, in three passes:
//   1. each object against the API's JSON schemas (kubernetes-models):
//      types, required fields, formats;
//   2. each object typed as a TypeScript literal and compiled (typescript):
//      unknown field names, which the schemas let through;
//   3. our own rules across the objects given together: selectors match the
//      pod labels, probes and Services name ports the container has, the
//      autoscaler and the disruption budget point at the Deployment, and the
//      pods keep the sandbox the image was built for.
//
// Usage: node check.cjs WORK_DIR FILE.yaml...
//        node check.cjs WORK_DIR --set NAME FILE.yaml... [--set NAME FILE.yaml...]...
// WORK_DIR holds node_modules (npm ci there) and receives the generated
// TypeScript. Each set is checked on its own (the rules across objects look
// only within a set); all sets share one compiler run, which is most of the
// time taken. Prints one line per problem, "SET: FILE: Kind/name: message",
// then "SET: N objects, M problems" per set, and exits 1 when there is any.
"use strict";

const fs = require("fs");
const path = require("path");

const [workDir, ...rest] = process.argv.slice(2);
const sets = new Map(); // set name → files
{
  let current = "manifests";
  for (let i = 0; i < rest.length; i++) {
    if (rest[i] === "--set") {
      current = rest[++i];
      sets.set(current, []);
    } else {
      if (!sets.has(current)) sets.set(current, []);
      sets.get(current).push(rest[i]);
    }
  }
}
if (!workDir || sets.size === 0 || [...sets.values()].some((f) => f.length === 0)) {
  console.error("usage: check.cjs WORK_DIR [--set NAME] FILE.yaml...");
  process.exit(2);
}
const modules = path.resolve(workDir, "node_modules");
const need = (name) => require(path.join(modules, name));
const YAML = need("yaml");
const ts = need("typescript");

// The kinds these manifests use: apiVersion and kind → module and type.
const KINDS = {
  "apps/v1 Deployment": "apps/v1/Deployment",
  "v1 Service": "v1/Service",
  "policy/v1 PodDisruptionBudget": "policy/v1/PodDisruptionBudget",
  "autoscaling/v2 HorizontalPodAutoscaler": "autoscaling/v2/HorizontalPodAutoscaler",
  "v1 ConfigMap": "v1/ConfigMap",
  "v1 Namespace": "v1/Namespace",
};

const problems = new Map([...sets.keys()].map((name) => [name, []])); // set → lines
const objects = []; // { set, file, index, label, key, body }
let set; // the set being read or checked

function problem(file, label, message, where = set) {
  problems.get(where).push(`${file}: ${label}: ${message}`);
}

// --- read every document
function readFiles(files) {
  for (const file of files) {
    let docs;
    try {
      docs = YAML.parseAllDocuments(fs.readFileSync(file, "utf8"));
    } catch (e) {
      problem(file, "file", `cannot be read: ${e.message}`);
      continue;
    }
    docs.forEach((doc, index) => {
      if (doc.errors.length) {
        problem(file, `document ${index + 1}`, `is not YAML: ${doc.errors[0].message}`);
        return;
      }
      const body = doc.toJS();
      if (body === null || body === undefined) return; // an empty document
      const label = `${body.kind ?? "?"}/${body.metadata?.name ?? "?"}`;
      const key = `${body.apiVersion} ${body.kind}`;
      if (!KINDS[key]) {
        problem(file, label, `unknown apiVersion and kind "${key}"`);
        return;
      }
      objects.push({ set, file, index, label, key, body });
    });
  }
}

for (const [name, files] of sets) {
  set = name;
  readFiles(files);
}

// --- pass 1: the schemas
for (const o of objects) {
  const Model = need(`kubernetes-models/${KINDS[o.key]}`)[o.body.kind];
  try {
    new Model(o.body).validate();
  } catch (e) {
    problem(o.file, o.label, `schema: ${e.message}`, o.set);
  }
}

// --- pass 2: field names, through the compiler
const generated = path.resolve(workDir, "generated");
fs.rmSync(generated, { recursive: true, force: true });
fs.mkdirSync(generated, { recursive: true });
const sources = new Map(); // generated file → object
objects.forEach((o, n) => {
  const type = `I${o.body.kind}`;
  const source = `${generated}/object${n}.ts`;
  fs.writeFileSync(
    source,
    `import type { ${type} } from "kubernetes-models/${KINDS[o.key]}";\n` +
      `export const object: ${type} = ${JSON.stringify(o.body, null, 2)};\n`,
  );
  sources.set(source, o);
});
if (sources.size) {
  const program = ts.createProgram([...sources.keys()], {
    strict: true,
    noEmit: true,
    skipLibCheck: true,
    target: ts.ScriptTarget.ES2020,
    module: ts.ModuleKind.CommonJS,
    moduleResolution: ts.ModuleResolutionKind.Node10,
    types: [],
  });
  for (const d of ts.getPreEmitDiagnostics(program)) {
    const o = d.file && sources.get(path.resolve(d.file.fileName));
    const text = ts.flattenDiagnosticMessageText(d.messageText, " ");
    if (o) {
      const { line } = d.file.getLineAndCharacterOfPosition(d.start ?? 0);
      const near = d.file.text.split("\n")[line].trim();
      problem(o.file, o.label, `field: ${text} (at ${near})`, o.set);
    } else {
      for (const lines of problems.values()) lines.push(`checker: ${text}`);
    }
  }
}

// --- pass 3: our own rules, within each set
const matches = (selector, labels) =>
  selector && Object.keys(selector).length > 0 && Object.entries(selector).every(([k, v]) => labels?.[k] === v);
// The desired state of an object or of a pod template, under the
// Kubernetes API's own field name: the one place that names it.
const desiredStateOf = (body) => body?.spec ?? {};
const desiredOf = (o) => desiredStateOf(o.body);
const podTemplateOf = (d) => desiredOf(d).template ?? {};
const podLabels = (d) => podTemplateOf(d).metadata?.labels ?? {};
const podOf = (d) => desiredStateOf(podTemplateOf(d));
const containersOf = (d) => podOf(d).containers ?? [];

// Whether `port` (a name or a number) is one of the container's ports.
function namesPort(container, port) {
  const ports = container.ports ?? [];
  return typeof port === "string"
    ? ports.some((p) => p.name === port)
    : ports.some((p) => p.containerPort === port);
}

function checkRules(inSet) {
  const deployments = inSet.filter((o) => o.body.kind === "Deployment");

  for (const d of deployments) {
    const desired = desiredOf(d);
    const pod = podOf(d);
    if (desired.selector?.matchExpressions) problem(d.file, d.label, "selector: use matchLabels only");
    if (!matches(desired.selector?.matchLabels, podLabels(d))) {
      problem(d.file, d.label, "selector does not match the pod template's labels");
    }
    const rolling = desired.strategy?.rollingUpdate;
    if (desired.strategy?.type !== "RollingUpdate" || rolling?.maxUnavailable !== 0) {
      problem(d.file, d.label, "a rollout must never go below the replicas (RollingUpdate, maxUnavailable: 0)");
    }
    if (pod.automountServiceAccountToken !== false) {
      problem(d.file, d.label, "pods must not mount a service-account token");
    }
    for (const c of containersOf(d)) {
      const where = `container ${c.name}`;
      for (const kind of ["readinessProbe", "livenessProbe", "startupProbe"]) {
        const probe = c[kind];
        if (!probe) {
          if (kind !== "startupProbe") problem(d.file, d.label, `${where} has no ${kind}`);
          continue;
        }
        const port = probe.httpGet?.port ?? probe.tcpSocket?.port ?? probe.grpc?.port;
        if (port === undefined) {
          problem(d.file, d.label, `${where}: ${kind} checks no port`);
        } else if (!namesPort(c, port)) {
          problem(d.file, d.label, `${where}: ${kind} names no port of the container (${port})`);
        }
      }
      const sc = c.securityContext ?? {};
      const nonRoot = sc.runAsNonRoot ?? pod.securityContext?.runAsNonRoot;
      if (nonRoot !== true) problem(d.file, d.label, `${where} must set runAsNonRoot`);
      if (sc.readOnlyRootFilesystem !== true) problem(d.file, d.label, `${where} must set readOnlyRootFilesystem`);
      if (sc.allowPrivilegeEscalation !== false) {
        problem(d.file, d.label, `${where} must set allowPrivilegeEscalation: false`);
      }
      if (!(sc.capabilities?.drop ?? []).includes("ALL")) problem(d.file, d.label, `${where} must drop ALL capabilities`);
      if ((sc.capabilities?.add ?? []).length) problem(d.file, d.label, `${where} must add no capabilities`);
      for (const side of ["requests", "limits"]) {
        for (const resource of ["cpu", "memory"]) {
          if (!c.resources?.[side]?.[resource]) problem(d.file, d.label, `${where} has no ${resource} ${side}`);
        }
      }
    }
  }

  // The Deployments whose pods a selector picks.
  const picked = (selector) => deployments.filter((d) => matches(selector, podLabels(d)));

  for (const o of inSet) {
    const desired = desiredOf(o);
    if (o.body.kind === "Service") {
      const targets = picked(desired.selector);
      if (targets.length === 0) {
        problem(o.file, o.label, "selector matches no pod of the Deployments given");
        continue;
      }
      for (const p of desired.ports ?? []) {
        const target = p.targetPort ?? p.port;
        const ok = targets.every((d) => containersOf(d).some((c) => namesPort(c, target)));
        if (!ok) problem(o.file, o.label, `port ${p.name ?? p.port}: targetPort ${target} names no container port`);
      }
    } else if (o.body.kind === "PodDisruptionBudget") {
      const targets = picked(desired.selector?.matchLabels);
      if (desired.selector?.matchExpressions) problem(o.file, o.label, "selector: use matchLabels only");
      if (targets.length === 0) problem(o.file, o.label, "selector matches no pod of the Deployments given");
      for (const d of targets) {
        const replicas = desiredOf(d).replicas ?? 1;
        if (typeof desired.minAvailable === "number" && desired.minAvailable >= replicas) {
          problem(o.file, o.label, `minAvailable ${desired.minAvailable} of ${replicas} replicas blocks every drain`);
        }
        if (desired.maxUnavailable === 0) problem(o.file, o.label, "maxUnavailable 0 blocks every drain");
      }
    } else if (o.body.kind === "HorizontalPodAutoscaler") {
      const ref = desired.scaleTargetRef ?? {};
      const target = deployments.find((d) => ref.kind === "Deployment" && d.body.metadata?.name === ref.name);
      if (!target) {
        problem(o.file, o.label, `scaleTargetRef ${ref.kind}/${ref.name} is not among the Deployments given`);
        continue;
      }
      if ((desired.minReplicas ?? 1) > desired.maxReplicas) problem(o.file, o.label, "minReplicas is above maxReplicas");
      if ((desired.minReplicas ?? 1) < (desiredOf(target).replicas ?? 1)) {
        problem(o.file, o.label, "minReplicas is below the Deployment's replicas");
      }
      const onCpu = (desired.metrics ?? []).some((m) => m.type === "Resource" && m.resource?.name === "cpu");
      if (!onCpu) problem(o.file, o.label, "scales on no CPU metric");
      if (onCpu && !containersOf(target).every((c) => c.resources?.requests?.cpu)) {
        problem(o.file, o.label, "CPU utilisation needs a CPU request in every container");
      }
    }
  }
}

for (const name of sets.keys()) {
  set = name;
  checkRules(objects.filter((o) => o.set === name));
}

let total = 0;
for (const [name, lines] of problems) {
  for (const line of lines) console.log(`${name}: ${line}`);
  const count = objects.filter((o) => o.set === name).length;
  console.log(`${name}: ${count} objects in ${sets.get(name).length} files, ${lines.length} problems`);
  total += lines.length;
}
process.exit(total ? 1 : 0);
