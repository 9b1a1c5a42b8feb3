// Stands in for an app on Node.js that hands the reset off to the runner, in each
// way Node can start a process. Test code only.
//
// Under Wine, Node's console can fail on a Linux pipe, so it writes nothing there:
// every event goes to its log file as one JSON object a line.
//
//   node app.js <log> hand-off <way> <go file> <runner> <report> [runner options...]
//       logs {"started": <pid>}, waits until <go file> exists (so that a test can
//       first start a helper of the app beside it), then makes the app's start-up
//       check: while the runner's lock file is held, a reset is under way, so it
//       logs {"reset under way": "EBUSY"} and exits with status 75. Else it starts
//       the runner <way> with
//         --after-pid <pid> --restart <node.exe> --restart-arg=<this script>
//         --restart-arg=<log> --report <report> [runner options...]
//       logs what it read, {"read": <first line>, "status": <exit status or null>},
//       or {"error": ...} when the start failed; logs {"exiting": true} and exits.
//       <way>: spawn-detached (as docs/calling.md shows), spawn (its defaults),
//       spawnSync, execFile, exec (through cmd.exe, whose process id it logs as
//       "shell"), spawnSync-ignore (no standard output: it reads ""), spawnSync-file
//       (standard output a file, which it reads).
//   node app.js <log> hand-off-without-script ...
//       the same, without --restart-arg=: node.exe would be started again bare.
//   node app.js <log> --factory-reset-outcome=<word> --factory-reset-report=<path>
//       started again by the runner: logs {"restarted": [its arguments]}, exits.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');

const GO_WAIT_MS = 120000;
const [log, mode, way, goFile, runner, report, ...runnerOptions] = process.argv.slice(2);

function record(event) {
  fs.appendFileSync(log, JSON.stringify(event) + '\n');
}

function firstLine(text) {
  const end = text.indexOf('\n');
  return end < 0 ? text : text.slice(0, end + 1);
}

// For cmd.exe, which exec goes through: quoted, as an app would, where cmd would
// read a character as its own; it still expands %...% in quotes.
function forCmd(arg) {
  if (arg.includes('"')) throw new Error(`not passed through cmd.exe: ${arg}`);
  return /[\s%^&|<>()!]/.test(arg) || arg === '' ? `"${arg}"` : arg;
}

// Calls done once with what the runner said; a start that failed is an error.
function readStarted(child, done) {
  let out = '';
  child.on('error', (e) => done({error: String(e), code: e.code}));
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    out += chunk;
    if (out.includes('\n')) done({read: firstLine(out), status: null});
  });
  // No line at all: the runner has ended, and its status tells why.
  child.on('close', (status) => done({read: out, status}));
}

// execFile and exec: the runner's status once it has ended, or the start's error.
function afterEnd(done) {
  return (error, stdout) => {
    if (error && typeof error.code !== 'number') {
      done({error: String(error), code: error.code});
    } else {
      done({read: firstLine(stdout), status: error ? error.code : 0});
    }
  };
}

const ways = {
  'spawn-detached': (args, done) => readStarted(childProcess.spawn(runner, args, {
    detached: true, windowsHide: true, stdio: ['ignore', 'pipe', 'ignore']}), done),
  'spawn': (args, done) => readStarted(childProcess.spawn(runner, args), done),
  'spawnSync': (args, done) => {
    const result = childProcess.spawnSync(runner, args, {encoding: 'utf8'});
    done(result.error ? {error: String(result.error), code: result.error.code}
                      : {read: firstLine(result.stdout), status: result.status});
  },
  'execFile': (args, done) => childProcess.execFile(runner, args, afterEnd(done)),
  'exec': (args, done) => {
    const shell = childProcess.exec([runner, ...args].map(forCmd).join(' '),
                                    afterEnd((event) => done({...event, shell: shell.pid})));
  },
  'spawnSync-ignore': (args, done) => {
    const result = childProcess.spawnSync(runner, args, {stdio: 'ignore'});
    done(result.error ? {error: String(result.error), code: result.error.code}
                      : {read: '', status: result.status});
  },
  'spawnSync-file': (args, done) => {
    const out = `${log}.out`;
    const fd = fs.openSync(out, 'w');
    const result = childProcess.spawnSync(runner, args, {stdio: ['ignore', fd, 'ignore']});
    fs.closeSync(fd);
    done(result.error ? {error: String(result.error), code: result.error.code}
                      : {read: firstLine(fs.readFileSync(out, 'utf8')), status: result.status});
  },
};

function handOff() {
  // The script first, as the Node row of docs/calling.md has it: node.exe runs it again.
  const script =
      mode === 'hand-off' ? [`--restart-arg=${process.argv[1]}`, `--restart-arg=${log}`] : [];
  const args = ['--after-pid', String(process.pid), '--restart', process.execPath, ...script,
                '--report', report, ...runnerOptions];
  let finished = false;
  ways[way](args, (event) => {
    if (finished) return;
    finished = true;
    record(event);
    record({exiting: true});
    // At once, as the app must: whatever the runner still holds is not waited for.
    process.exit(0);
  });
}

// The check at the app's start, as docs/calling.md shows it for Node: the runner
// holds its lock file, sharing only reading, while a reset is under way.
function resetUnderWay() {
  if (!process.env.LOCALAPPDATA) return false;
  try {
    fs.closeSync(
        fs.openSync(process.env.LOCALAPPDATA + '\\com.corvantix.desktop.factory-reset.lock', 'r+'));
  } catch (e) {
    if (e.code !== 'EBUSY') return false;
    record({'reset under way': e.code});
    return true;
  }
  return false;
}

function waitForGo(since) {
  if (fs.existsSync(goFile)) {
    if (resetUnderWay()) {
      process.exitCode = 75;
      return;
    }
    handOff();
  } else if (Date.now() - since > GO_WAIT_MS) {
    record({error: `no ${goFile}`});
    process.exit(3);
  } else {
    setTimeout(waitForGo, 100, since);
  }
}

if (process.argv.some((arg) => arg.startsWith('--factory-reset-outcome='))) {
  record({restarted: process.argv.slice(2)});
} else if ((mode === 'hand-off' || mode === 'hand-off-without-script') && ways[way]) {
  record({started: process.pid});
  waitForGo(Date.now());
} else {
  record({error: `usage: ${process.argv.slice(2).join(' ')}`});
  process.exitCode = 64;
}
