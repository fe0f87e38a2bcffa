#!/usr/bin/env python3
"""Every Mosquitto configuration in the documents runs as written.

A configuration is a fenced block whose info string is `mosquitto`. The
blocks of one document are the files of one broker's conf.d, in order: the
first alone, then the first two together, and so on, as a reader adds them.
Each set is started with a real `mosquitto -c` under a main configuration
like Debian's (persistence on, `include_dir` the blocks' folder), with each
listener moved to a free loopback port and each file a block names made in
a temporary folder (a password file from mosquitto_passwd, a CA and a
server certificate from openssl). The broker must start and accept a client
with the password file's user on every listener (TLS ones against the CA);
where a block says `allow_anonymous false`, a client without a password must
be refused. A block that looks like a broker configuration but is not marked
is a fault too, and so is a comment after a value: mosquitto takes it as part
of the value.

    check_broker_configs.py SOURCE_DIR MOSQUITTO MOSQUITTO_PUB MOSQUITTO_PASSWD
    check_broker_configs.py --self-test MOSQUITTO MOSQUITTO_PUB MOSQUITTO_PASSWD
"""
import glob
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

DOCUMENTS = ("README.md", "HACKING.md", "docs/*.md", "bench/README.md")
FENCE = re.compile(r"^ {0,3}(```+|~~~+)\s*([^`\s]*)")
# Options that name a file the test makes, by what it makes.
FILES = {"password_file": "passwd", "cafile": "ca.crt", "certfile": "server.crt",
         "keyfile": "server.key", "persistence_location": "data/", "pid_file": "mosquitto.pid"}
LOOKS_LIKE_BROKER = re.compile(r"^(listener|password_file|allow_anonymous|persistence_location|"
                               r"max_queued_messages|per_listener_settings)\b")
USER, PASSWORD = "logger", "docs-check-secret"


def blocks(path):
    """(line, info, text) of each fenced block."""
    out, inside, start, info, body = [], None, 0, "", []
    for n, line in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        m = FENCE.match(line)
        if inside is None and m:
            inside, start, info, body = m.group(1), n, m.group(2), []
        elif inside is not None and line.strip().startswith(inside[:3]) and \
                line.strip().strip(inside[0]) == "":
            out.append((start, info, "\n".join(body)))
            inside = None
        elif inside is not None:
            body.append(line)
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=60, **kw)


def make_files(work, passwd_tool):
    """The password file and the TLS files a configuration may name."""
    ok = run([passwd_tool, "-c", "-b", os.path.join(work, "passwd"), USER, PASSWORD])
    assert ok.returncode == 0, ok.stdout
    req = "openssl req -newkey rsa:2048 -nodes -subj "
    for command in (
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=docs-check-ca "
            "-keyout ca.key -out ca.crt",
            req + "/CN=localhost -keyout server.key -out server.csr",
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
            "-days 2 -extfile san.ext -out server.crt"):
        r = run(["sh", "-c", command], cwd=work)
        assert r.returncode == 0, (command, r.stdout)


def rewrite(text, work, where):
    """The block with its ports and files moved into the test's reach, and
    its listeners: [(port, tls)], anonymous allowed or not."""
    lines, listeners, anonymous, faults = [], [], None, []
    for n, line in enumerate(text.split("\n")):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            lines.append(line)
            continue
        option, _, value = stripped.partition(" ")
        value = value.strip()
        if "#" in value:
            faults.append("%s+%d: a comment after the value of %s: mosquitto takes it as part "
                          "of the value" % (where, n + 1, option))
        if option == "listener":
            port = free_port()
            listeners.append([port, False])
            lines.append("listener %d 127.0.0.1" % port)
        elif option in FILES:
            if option in ("cafile", "certfile", "keyfile"):
                if not listeners:
                    faults.append("%s+%d: %s before any listener" % (where, n + 1, option))
                else:
                    listeners[-1][1] = True
            lines.append("%s %s" % (option, os.path.join(work, FILES[option])))
        elif option == "log_dest" and value.startswith("file "):
            lines.append("log_dest file " + os.path.join(work, "block.log"))
        elif value.startswith("/"):
            faults.append("%s+%d: %s names a file this test cannot make" % (where, n + 1, option))
        else:
            if option == "allow_anonymous":
                anonymous = value == "true"
            lines.append(stripped)
    return "\n".join(lines) + "\n", listeners, anonymous, faults


def publish(tool, port, tls, work, credentials):
    args = [tool, "-h", "localhost" if tls else "127.0.0.1", "-p", str(port), "-q", "1",
            "-t", "q417/docs-check", "-m", "hello", "-i", "docs-check-%d" % port]
    if tls:
        args += ["--cafile", os.path.join(work, "ca.crt")]
    if credentials:
        args += ["-u", USER, "-P", PASSWORD]
    return run(args)


def check_set(mosquitto, pub, passwd_tool, confs, where):
    """Starts one broker with these blocks as its conf.d; the faults found."""
    faults = []
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "conf.d"))
        os.makedirs(os.path.join(work, "data"))
        make_files(work, passwd_tool)
        listeners, anonymous = [], None
        for i, (name, text) in enumerate(confs):
            body, ls, anon, fs = rewrite(text, work, name)
            faults += fs
            listeners += ls
            anonymous = anon if anon is not None else anonymous
            with open(os.path.join(work, "conf.d", "%02d.conf" % i), "w") as f:
                f.write(body)
        if faults:
            return faults
        if not listeners:
            return ["%s: no listener" % where]
        # As Debian's /etc/mosquitto/mosquitto.conf, its paths moved here.
        main = ("persistence true\npersistence_location %s/data/\n"
                "log_dest file %s/mosquitto.log\ninclude_dir %s/conf.d\n") % (work, work, work)
        if os.geteuid() == 0:
            main += "user root\n"  # as root it would drop to a user that cannot read here
        with open(os.path.join(work, "mosquitto.conf"), "w") as f:
            f.write(main)
        broker = subprocess.Popen([mosquitto, "-c", os.path.join(work, "mosquitto.conf")],
                                  cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True)
        try:
            deadline = time.monotonic() + 15
            while broker.poll() is None and time.monotonic() < deadline and \
                    not all(accepts(p) for p, _ in listeners):
                time.sleep(0.05)
            if broker.poll() is not None or not all(accepts(p) for p, _ in listeners):
                out = broker.stdout.read() if broker.poll() is not None else ""
                log = open(os.path.join(work, "mosquitto.log")).read() \
                    if os.path.exists(os.path.join(work, "mosquitto.log")) else ""
                return ["%s: mosquitto did not start: %s%s" % (where, out, log)]
            for port, tls in listeners:
                r = publish(pub, port, tls, work, credentials=True)
                if r.returncode != 0:
                    faults.append("%s: the %s listener refused the user %s: %s" %
                                  (where, "TLS" if tls else "plain", USER, r.stdout))
                if anonymous is False:
                    r = publish(pub, port, tls, work, credentials=False)
                    if r.returncode == 0:
                        faults.append("%s: the %s listener let a client in without a password"
                                      % (where, "TLS" if tls else "plain"))
            print("%s: mosquitto started, %s" % (where, ", ".join(
                ("TLS" if tls else "plain") + " listener accepts " + USER +
                ("" if anonymous is not False else " and refuses anonymous clients")
                for _, tls in listeners)))
        finally:
            broker.terminate()
            try:
                broker.wait(10)
            except subprocess.TimeoutExpired:
                broker.kill()
                broker.wait()
    return faults


def check_tree(root, mosquitto, pub, passwd_tool):
    """The faults of every document's broker configurations, and how many
    sets of them ran."""
    faults, sets = [], 0
    for pattern in DOCUMENTS:
        for path in sorted(glob.glob(os.path.join(root, pattern))):
            rel = os.path.relpath(path, root)
            confs = []
            for line, info, text in blocks(path):
                if info == "mosquitto":
                    confs.append(("%s:%d" % (rel, line), text))
                elif any(LOOKS_LIKE_BROKER.match(l.strip()) for l in text.split("\n")):
                    faults.append("%s:%d: a broker configuration without the info string "
                                  "'mosquitto', which this test runs" % (rel, line))
            for k in range(1, len(confs) + 1):
                sets += 1
                faults += check_set(mosquitto, pub, passwd_tool, confs[:k],
                                    " + ".join(name for name, _ in confs[:k]))
    return faults, sets


def self_test(tools):
    """Each kind of fault in a document is found; a good one passes."""
    cases = [
        ("listener 1883\npassword_file /etc/mosquitto/passwd   # made by mosquitto_passwd\n"
         "allow_anonymous false\n", "a comment after the value"),
        ("listener 1883\nallow_anonymous false\nno_such_option 3\n", "did not start"),
        ("listener 1883\nallow_anonymous true\nacl_file /etc/mosquitto/acl\n",
         "cannot make"),
        ("listener 1883\nallow_anonymous true\n", None),
    ]
    for conf, want in cases:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "docs"))
            with open(os.path.join(root, "docs", "lab.md"), "w") as f:
                f.write("# Lab\n\n```mosquitto\n" + conf + "```\n")
            faults, _ = check_tree(root, *tools)
            if want is None:
                assert not faults, faults
            else:
                assert any(want in f for f in faults), (want, faults)
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "README.md"), "w") as f:
            f.write("# Readme\n\n```\nlistener 1883\n```\n")
        faults, _ = check_tree(root, *tools)
        assert any("without the info string" in f for f in faults), faults
    print("the check finds each kind of fault, and passes a good configuration")


def main():
    if sys.argv[1] == "--self-test":
        self_test(sys.argv[2:5])
        return 0
    root, tools = sys.argv[1], sys.argv[2:5]
    faults, sets = check_tree(root, *tools)
    for f in faults:
        print(f)
    if faults:
        return 1
    if sets == 0:
        print("no broker configuration found in the documents")
        return 1
    print("%d broker configurations run as written" % sets)
    return 0


if __name__ == "__main__":
    sys.exit(main())
