//! Stands in for an app in Rust that hands the reset off to the runner as the
//! Rust row of docs/calling.md shows. Test code only; std alone, for Debian's rustc 1.63.
//!
//! Every event goes to its log as one JSON object a line (as node_app.js writes).
//!
//!   rust_app.exe <log> hand-off <runner> <report> pipe|null
//!       logs {"started": <pid>}; when another reset of this user's app is under
//!       way (its lock file held), logs {"reset under way": "<error>"} and exits;
//!       else starts the runner with
//!         --reset --after-pid <pid> --restart <this exe> --restart-arg=<log>
//!         --report <report>
//!       through Command::output() with CREATE_NO_WINDOW, its standard output a
//!       pipe (output()'s own) or Stdio::null(); logs {"read": <its standard
//!       output>, "status": <its status or null>, "handed off": <the page.s
//!       check>}, or {"error": ...} when it could not be started; logs
//!       {"exiting": true} and exits.
//!   rust_app.exe <log> ... --factory-reset-outcome=<word> ...
//!       started again by the runner: logs {"restarted": [its arguments]}, exits.

use std::env;
use std::ffi::OsString;
use std::fs::OpenOptions;
use std::io::Write;
use std::os::windows::process::CommandExt;
use std::path::Path;
use std::process::{self, Command, Stdio};

const CREATE_NO_WINDOW: u32 = 0x0800_0000;
const ERROR_SHARING_VIOLATION: i32 = 32;

fn json(text: &str) -> String {
    let mut out = String::from("\"");
    for c in text.chars() {
        match c {
            '"' => out.push_str("\\\""),
            '\\' => out.push_str("\\\\"),
            c if (c as u32) < 0x20 => out.push_str(&format!("\\u{:04x}", c as u32)),
            c => out.push(c),
        }
    }
    out.push('"');
    out
}

fn record(log: &str, event: &str) {
    let mut file = OpenOptions::new()
        .create(true)
        .append(true)
        .open(log)
        .expect("the log opens");
    file.write_all(format!("{{{}}}\n", event).as_bytes())
        .expect("the log is written");
}

/// The app's check at its start: a held lock file is a reset under way.
fn reset_under_way() -> Option<String> {
    let folder = env::var_os("LOCALAPPDATA")?;
    let lock = Path::new(&folder).join("com.corvantix.desktop.factory-reset.lock");
    match OpenOptions::new().read(true).write(true).open(lock) {
        Err(e) if e.raw_os_error() == Some(ERROR_SHARING_VIOLATION) => Some(e.to_string()),
        _ => None,
    }
}

fn hand_off(log: &str, runner: &str, report: &str, null_stdout: bool) {
    record(log, &format!("\"started\": {}", process::id()));
    if let Some(error) = reset_under_way() {
        record(log, &format!("\"reset under way\": {}", json(&error)));
        return;
    }
    let exe = env::current_exe().expect("the app's own path");
    let args: Vec<OsString> = vec![
        "--reset".into(),
        "--after-pid".into(),
        process::id().to_string().into(),
        "--restart".into(),
        exe.into(),
        format!("--restart-arg={}", log).into(),
        "--report".into(),
        report.into(),
    ];
    let mut command = Command::new(runner);
    command.args(&args).creation_flags(CREATE_NO_WINDOW);
    if null_stdout {
        command.stdout(Stdio::null());
    }
    match command.output() {
        Ok(out) => {
            let handed_off = out.status.code() == Some(0) && out.stdout.starts_with(b"ready\n");
            let status = out
                .status
                .code()
                .map_or("null".to_string(), |c| c.to_string());
            record(
                log,
                &format!(
                    "\"read\": {}, \"status\": {}, \"handed off\": {}",
                    json(&String::from_utf8_lossy(&out.stdout)),
                    status,
                    handed_off
                ),
            );
        }
        Err(e) => record(log, &format!("\"error\": {}", json(&e.to_string()))),
    }
    // At once, whatever the answer: this app shows no refusal.
    record(log, "\"exiting\": true");
}

fn main() {
    let args: Vec<String> = env::args().skip(1).collect();
    let log = match args.first() {
        Some(log) => log.clone(),
        None => process::exit(64),
    };
    if args
        .iter()
        .any(|a| a.starts_with("--factory-reset-outcome="))
    {
        let list: Vec<String> = args.iter().map(|a| json(a)).collect();
        record(&log, &format!("\"restarted\": [{}]", list.join(", ")));
    } else if args.len() == 5 && args[1] == "hand-off" && (args[4] == "pipe" || args[4] == "null") {
        hand_off(&log, &args[2], &args[3], args[4] == "null");
    } else {
        record(
            &log,
            &format!("\"error\": {}", json(&format!("usage: {}", args.join(" ")))),
        );
        process::exit(64);
    }
}
