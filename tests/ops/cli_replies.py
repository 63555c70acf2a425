#!/usr/bin/python3
"""The command-line client against a hostile server: a small HTTP server on 127.0.0.1 answers
each call with a scripted reply (terminal escape sequences in stored text and in error texts,
members of the wrong type, check results other than 0 and 1). Nothing from the reply reaches the
terminal unescaped, a wrong type is exit status 5, and only the integer 1 is "granted".

Usage: cli_replies.py BUILD_DIR"""
import http.server
import json
import os
import pty
import select
import signal
import stat
import subprocess
import tempfile
import termios
import sys
import threading
import time
import unittest

BUILD = os.path.abspath(sys.argv[1])
SESSION = "{5E55104A-0000-4000-8000-0000000000A1}"
DOC = "{D0C00000-0000-4000-8000-0000000000C1}"
USER = "{B0B00000-0000-4000-8000-0000000000B1}"

ESC = "\x1b"
TITLE = ESC + "]0;owned" + "\x07"      # retitles the terminal
WIPE = ESC + "[2K\r"                   # erases the line and returns to its start
CSI8 = "\u009b2K"                      # the 8-bit CSI as UTF-8 (C1 control)
BIDI = "\u202e"                        # right-to-left override


class Scripted(http.server.BaseHTTPRequestHandler):
    reply = (200, b"{}")
    requests = []  # (path, body) of every call

    def do_POST(self):
        Scripted.requests.append((self.path, self.rfile.read(int(self.headers.get("Content-Length", "0")))))
        status, body = Scripted.reply
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


def record(**members):
    base = {"TrusteeType": 1, "TrusteeGUID": USER, "AccessRights": 3, "ObjectType": "Document"}
    base.update(members)
    return base


def listing(*records):
    return {"QueryResult": {"Records": list(records)}}


NOT_GRANTED_OWN = ("not granted by the trustee's own entry (the public's, groups' and organisations' entries are not "
                   "read: check-session counts them)\n")
CHECK = ["check", "--object", DOC, "--trustee", USER, "--rights", "1"]
LIST = ["list", "--object", DOC]


class CliReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Scripted)
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.url = "http://127.0.0.1:%d/tessarin" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def run_cli(self, arguments, reply, status=200, session=SESSION, stdin=b"", **variables):
        Scripted.reply = (status, reply if isinstance(reply, bytes) else json.dumps(reply).encode())
        Scripted.requests = []
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith("TESSARIN_") and key != "XDG_CONFIG_HOME"}
        environment.update(TESSARIN_URL=self.url, **variables)
        if session:
            environment["TESSARIN_SESSION"] = session
        # A session of its own: no controlling terminal, so a password can only come from stdin.
        done = subprocess.run([BUILD + "/tools/cli/tessarin"] + arguments, capture_output=True, env=environment,
                              input=stdin, timeout=60, start_new_session=True)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    def assert_terminal_safe(self, text):
        for character in text:
            code = ord(character)
            self.assertFalse((code < 0x20 and character != "\n") or 0x7F <= code < 0xA0 or code in (0x202E, 0x2028),
                             "raw U+%04X in %r" % (code, text))

    def test_stored_text_is_printed_escaped(self):
        cases = [
            # (name, arguments, reply, expected exit status, text expected on stdout)
            ("title in the object type", LIST, listing(record(ObjectType="Doc" + TITLE)), 0, "Doc\\x1B]0;owned\\x07"),
            ("row rewrite in the object type", LIST, listing(record(ObjectType=WIPE + "fake row")), 0,
             "\\x1B[2K\\x0Dfake row"),
            ("row rewrite in the GUID", LIST, listing(record(TrusteeGUID=USER + WIPE)), 0, USER + "\\x1B[2K\\x0D"),
            ("8-bit CSI and bidi override", LIST, listing(record(ObjectType=CSI8 + BIDI + "x")), 0,
             "\\u009B2K\\u202Ex"),
            ("backslash and plain UTF-8", LIST, listing(record(ObjectType="a\\b Dokumentänderung")), 0,
             "a\\\\b Dokumentänderung"),
            ("the reply as JSON", ["--json"] + LIST, listing(record(ObjectType=TITLE + CSI8)), 0,
             "\\u001b]0;owned\\u0007\\u009b"),
        ]
        for name, arguments, reply, expected_status, expected_text in cases:
            with self.subTest(name):
                status, out, err = self.run_cli(arguments, reply)
                self.assertEqual((status, err), (expected_status, ""))
                self.assertIn(expected_text, out)
                self.assert_terminal_safe(out)
        # The JSON form stays the reply (escapes are JSON's own).
        status, out, _ = self.run_cli(["--json"] + LIST, listing(record(ObjectType=TITLE)))
        self.assertEqual(json.loads(out)["QueryResult"]["Records"][0]["ObjectType"], TITLE)

    def test_service_error_texts_are_escaped(self):
        # (A code the client does not know counts as the service's failure, exit 6.)
        refused, failed = (3, "tessarin: the service refused: "), (6, "tessarin: the service failed: ")
        for name, reply, (expected_status, prefix) in [
            ("title", {"__jsonerror__": "Invalid" + TITLE, "__errorcode__": "-1"}, refused),
            ("forged line", {"__jsonerror__": "no\n\rtessarin: granted" + WIPE, "__errorcode__": 3}, failed),
            ("code", {"__jsonerror__": "x", "__errorcode__": WIPE}, failed),
            ("identity text", {"__jsonerror__": "SOAP error in GetSessionInfo : unable to connect to server " + TITLE,
                               "__errorcode__": "0"}, (7, "tessarin: the service could not reach its identity service: ")),
        ]:
            with self.subTest(name):
                status, out, err = self.run_cli(CHECK, reply)
                self.assertEqual((status, out), (expected_status, ""))
                self.assertTrue(err.startswith(prefix), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assert_terminal_safe(err)
                self.assertIn("\\x1B", err)

    def test_wrongly_typed_members_are_a_malformed_reply(self):
        cases = [
            ("error text a number", CHECK, {"__jsonerror__": 5}),
            ("error code an object", CHECK, {"__jsonerror__": "x", "__errorcode__": {"a": 1}}),
            ("check result missing", CHECK, {}),
            ("check result a string", CHECK, {"CheckResult": "1"}),
            ("check result a list", CHECK, {"CheckResult": [1]}),
            ("query result a list", LIST, {"QueryResult": []}),
            ("records an object", LIST, {"QueryResult": {"Records": {}}}),
            ("record a string", LIST, {"QueryResult": {"Records": ["x"]}}),
            ("rights a string", LIST, listing(record(AccessRights="3"))),
            ("rights negative", LIST, listing(record(AccessRights=-1))),
            ("rights too large", LIST, listing(record(AccessRights=1 << 40))),
            ("rights a fraction", LIST, listing(record(AccessRights=1.5))),
            ("trustee type missing", LIST, listing({"TrusteeGUID": USER, "AccessRights": 1})),
            ("GUID a number", LIST, listing(record(TrusteeGUID=7))),
            ("object type a list", LIST, listing(record(ObjectType=["a"]))),
            # Printing a reply recurses per level: a hostile depth must not overflow the stack.
            ("nested 300,000 levels", ["--json"] + LIST,
             b'{"QueryResult":' + b"[" * 300000 + b"]" * 300000 + b"}"),
        ]
        for name, arguments, reply in cases:
            with self.subTest(name):
                status, out, err = self.run_cli(arguments, reply)
                self.assertEqual((status, out), (5, ""))
                self.assertTrue(err.startswith("tessarin: the service's reply is malformed: "), err)
                self.assert_terminal_safe(err)

    def test_only_the_integer_one_is_granted(self):
        cases = [(1, 0, "granted by the trustee's own entry\n"), (0, 1, NOT_GRANTED_OWN)]
        for result, expected_status, expected_out in cases:
            with self.subTest(result):
                self.assertEqual(self.run_cli(CHECK, {"CheckResult": result})[:2], (expected_status, expected_out))
        for result in [2, -1, True, False, 1.0, None, 4294967297]:
            with self.subTest(result):
                status, out, err = self.run_cli(CHECK, {"CheckResult": result})
                self.assertEqual((status, out), (5, ""), err)
                self.assertIn("CheckResult", err)

    def test_a_reply_that_is_no_json_object_is_still_unreachable(self):
        for reply, status in [(b"<html>proxy</html>", 200), (b"[1]", 200), (b"", 502)]:
            with self.subTest(reply):
                self.assertEqual(self.run_cli(CHECK, reply, status)[:2], (4, ""))


    def test_exit_status_tells_refusal_failure_and_identity_service_apart(self):
        cases = [
            # (code, message, expected exit status): the README's error codes
            ("-1", "Invalid or expired session: {...}", 3),
            ("-1", "Access denied! Session ID cannot be blank.", 3),
            ("101", "UserGUID can not be empty", 3),
            ("103", "Error query access list. Wrong batchsize", 3),
            ("0", "Current user is not allowed to call GrantAccessToUser", 3),
            ("0", "Grant access failed. Waited more than 30000 ms", 6),
            ("0", "No access-control store for this database type", 6),
            ("301", "Error retrieve data from database", 6),
            ("-1", "Error connecting to database: unavailable database", 6),
            ("-1", "SOAP: Error (500 Internal Server Error).", 6),
            ("0", "SOAP error in GetSessionInfo : unable to connect to server http://127.0.0.1:9/?cls=soap with code 0", 7),
            # The service's form since it stopped naming the identity service's address.
            ("0", "SOAP error in GetSessionInfo : unable to connect to server with code 0", 7),
            ("0", "Failed to get session: SOAP error in GetSessionInfo : the identity service's reply is malformed (x)", 7),
            # The same words from elsewhere, or under a refusal's code, are no identity failure.
            ("-1", "SOAP error in GetSessionInfo : unable to connect to server x", 3),
            ("0", "Grant access failed. SOAP error in GetSessionInfo : unable to connect to server x", 6),
            ("302", "anything", 6),
        ]
        for code, message, expected in cases:
            with self.subTest(code=code, message=message):
                for arguments in (CHECK, LIST, ["check-session", "--object", DOC, "--rights", "1"]):
                    status, out, err = self.run_cli(arguments, {"__jsonerror__": message, "__errorcode__": code})
                    self.assertEqual((status, out), (expected, ""), err)
                    self.assertIn(message, err)

    def test_login_stores_the_session_privately_and_logout_removes_it(self):
        account = {"UserAccount": {"SessionID": SESSION, "UserID": USER}}
        with tempfile.TemporaryDirectory() as home:
            config = os.path.join(home, "config")
            default = os.path.join(config, "tessarin", "session")
            os.umask(0o022)
            status, out, err = self.run_cli(["login", "ann", "--password-stdin"], account, session=None,
                                            stdin=b"s3cret pass\nnext line\n", XDG_CONFIG_HOME=config, HOME=home)
            self.assertEqual((status, err), (0, ""))
            self.assertIn(default, out)
            (path, body), = Scripted.requests
            self.assertIn("jsonmethod=ISLogin", path)
            # The first line is the password, sent once and in the body only; no session is reused.
            self.assertEqual(json.loads(body), {"Username": "ann", "Password": "s3cret pass", "PasswordEncoded": False})
            self.assertEqual(stat.S_IMODE(os.stat(default).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(default)).st_mode), 0o700)
            with open(default) as f:
                self.assertEqual(f.read(), SESSION + "\n")
            # The commands take the stored session; a new login replaces the file, leaving nothing beside it.
            self.run_cli(LIST, listing(), session=None, XDG_CONFIG_HOME=config, HOME=home)
            self.assertEqual(json.loads(Scripted.requests[0][1])["SessionID"], SESSION)
            other = "{5E55104A-0000-4000-8000-0000000000A2}"
            os.chmod(default, 0o644)
            self.assertEqual(self.run_cli(["login", "ann", "--password-stdin"],
                                          {"UserAccount": {"SessionID": other}}, session=None, stdin=b"p\n",
                                          XDG_CONFIG_HOME=config, HOME=home)[0], 0)
            self.assertEqual(os.listdir(os.path.dirname(default)), ["session"])
            self.assertEqual(stat.S_IMODE(os.stat(default).st_mode), 0o600)
            # Without XDG_CONFIG_HOME: ~/.config/tessarin/session; TESSARIN_SESSION_FILE wins over both.
            self.assertEqual(self.run_cli(["login", "ann", "--password-stdin"], account, session=None, stdin=b"p\n",
                                          HOME=home)[0], 0)
            self.assertTrue(os.path.exists(os.path.join(home, ".config", "tessarin", "session")))
            named = os.path.join(home, "named")
            self.assertEqual(self.run_cli(["login", "ann", "--password-stdin"], account, session=None, stdin=b"p\n",
                                          HOME=home, TESSARIN_SESSION_FILE=named)[0], 0)
            self.assertEqual(stat.S_IMODE(os.stat(named).st_mode), 0o600)

            # Logout: a failure of the service keeps the file for another try; done or refused
            # (the service no longer knows the session) removes it.
            for reply, expected, kept in [({"__jsonerror__": "Logout failed", "__errorcode__": "0"}, 6, True),
                                          ({"__jsonerror__": "Invalid or expired session", "__errorcode__": "-1"}, 3, False)]:
                with self.subTest(reply):
                    status, _, err = self.run_cli(["logout"], reply, session=None, XDG_CONFIG_HOME=config, HOME=home)
                    self.assertEqual(status, expected, err)
                    self.assertEqual(os.path.exists(default), kept)
            self.assertEqual(self.run_cli(["logout"], {}, session=None, TESSARIN_SESSION_FILE=named, HOME=home)[:2],
                             (0, "logged out\n"))
            (path, body), = Scripted.requests
            self.assertIn("jsonmethod=ISLogout", path)
            self.assertEqual(json.loads(body), {"SessionID": SESSION})
            self.assertFalse(os.path.exists(named))
            status, _, err = self.run_cli(["logout"], {}, session=None, TESSARIN_SESSION_FILE=named, HOME=home)
            self.assertEqual((status, Scripted.requests), (2, []))
            self.assertIn("not logged in", err)

    def test_login_asks_the_password_on_the_terminal_without_echo(self):
        Scripted.reply = (200, json.dumps({"UserAccount": {"SessionID": SESSION}}).encode())
        Scripted.requests = []
        with tempfile.TemporaryDirectory() as home:
            named = os.path.join(home, "session")
            environment = {key: value for key, value in os.environ.items() if not key.startswith("TESSARIN_")}
            environment.update(TESSARIN_URL=self.url, TESSARIN_SESSION_FILE=named, HOME=home)
            pid, terminal = pty.fork()
            if pid == 0:  # the child: the terminal is its controlling terminal
                os.execve(BUILD + "/tools/cli/tessarin", ["tessarin", "login", "ann"], environment)
            def read_until(done):
                text, deadline = b"", time.time() + 30
                while not done(text) and time.time() < deadline:
                    if select.select([terminal], [], [], 1)[0]:
                        try:
                            chunk = os.read(terminal, 1024)
                        except OSError:  # the child ended
                            break
                        if not chunk:
                            break
                        text += chunk
                return text
            seen = read_until(lambda text: b"Password: " in text)
            self.assertFalse(termios.tcgetattr(terminal)[3] & termios.ECHO)
            os.write(terminal, b"typed-secret\n")
            seen += read_until(lambda text: False)
            _, code = os.waitpid(pid, 0)
            os.close(terminal)
            # Interrupted at the prompt (Ctrl-C), the client ends with the terminal's echo back on.
            interrupted, terminal = pty.fork()
            if interrupted == 0:
                os.execve(BUILD + "/tools/cli/tessarin", ["tessarin", "login", "ann"], environment)
            read_until(lambda text: b"Password: " in text)
            os.write(terminal, b"\x03")
            _, interrupted_code = os.waitpid(interrupted, 0)
            self.assertEqual(os.waitstatus_to_exitcode(interrupted_code), -signal.SIGINT)
            self.assertTrue(termios.tcgetattr(terminal)[3] & termios.ECHO)
            os.close(terminal)
            self.assertEqual(os.waitstatus_to_exitcode(code), 0, seen)
            self.assertNotIn(b"typed-secret", seen)  # not echoed
            self.assertIn(b"logged in", seen)
            self.assertEqual(json.loads(Scripted.requests[0][1])["Password"], "typed-secret")
            with open(named) as f:
                self.assertEqual(f.read(), SESSION + "\n")

    def test_login_refuses_a_password_argument_and_bad_replies(self):
        with tempfile.TemporaryDirectory() as home:
            account = {"UserAccount": {"SessionID": SESSION}}
            named = os.path.join(home, "session")
            for arguments, stdin, text in [
                (["login", "ann", "--password", "x"], b"p\n", "never an argument"),
                (["login", "ann", "--password=x"], b"p\n", "never an argument"),
                (["login", "ann"], b"p\n", "no terminal"),  # no controlling terminal, no --password-stdin
                (["login", "--password-stdin"], b"p\n", "user name"),
                (["login", "ann", "--password-stdin"], b"", "password is empty"),
            ]:
                with self.subTest(arguments):
                    status, _, err = self.run_cli(arguments, account, session=None, stdin=stdin,
                                                  TESSARIN_SESSION_FILE=named, HOME=home)
                    self.assertEqual((status, Scripted.requests), (2, []), err)
                    self.assertIn(text, err)
            for reply, expected in [
                ({"__jsonerror__": "Invalid user name or password.", "__errorcode__": "-1"}, 3),
                ({}, 5),
                ({"UserAccount": {"SessionID": 5}}, 5),
                ({"UserAccount": {"SessionID": ""}}, 5),
                ({"UserAccount": {"SessionID": "{x}\n" + TITLE}}, 5),
                ({"UserAccount": []}, 5),
            ]:
                with self.subTest(reply):
                    status, out, err = self.run_cli(["login", "ann", "--password-stdin"], reply, session=None,
                                                    stdin=b"p\n", TESSARIN_SESSION_FILE=named, HOME=home)
                    self.assertEqual((status, out), (expected, ""), err)
                    self.assert_terminal_safe(err)
                    self.assertEqual(os.listdir(home), [])  # nothing written

    def test_set_copy_and_who_send_the_operations_of_the_service(self):
        other = "{D0C00000-0000-4000-8000-0000000000C2}"
        group = "{A3C1D2E4-5F60-4718-8293-A4B5C6D7E801}"
        self.assertEqual(self.run_cli(["set", "--object", DOC, "--object", other, "--type", "Document",
                                       "--entry", "user:%s:3" % USER, "--entry", "group:%s:1" % group,
                                       "--entry", "public:1"], {})[:2], (0, "set\n"))
        (path, body), = Scripted.requests
        self.assertIn("jsonmethod=SetAccessRights", path)
        self.assertEqual(json.loads(body), {
            "SessionID": SESSION,
            "Rights": [{"TrusteeType": 1, "TrusteeGUID": USER, "AccessRights": 3},
                       {"TrusteeType": 2, "TrusteeGUID": group, "AccessRights": 1},
                       {"TrusteeType": 0, "TrusteeGUID": "044927FF-D489-11E1-A429-385E32E0CE67", "AccessRights": 1}],
            "Objects": [{"ObjectGUID": DOC, "ObjectType": "Document"}, {"ObjectGUID": other, "ObjectType": "Document"}]})
        self.assertEqual(self.run_cli(["copy", "--from", DOC, "--object", other, "--type", "Document"], {})[:2],
                         (0, "copied\n"))
        (path, body), = Scripted.requests
        self.assertIn("jsonmethod=AssignAccessRights", path)
        self.assertEqual(json.loads(body), {"SessionID": SESSION, "ParentGUID": DOC, "AssignMode": 0,
                                            "Objects": [{"ObjectGUID": other, "ObjectType": "Document"}]})
        reply = listing(record(AccessRights=1), record(TrusteeType=2, TrusteeGUID=group, AccessRights=6))
        status, out, _ = self.run_cli(["who", "--object", DOC, "--rights", "10"], reply)
        self.assertEqual([line.split()[:3] for line in out.splitlines()[1:]], [["group", group, "6"]])
        self.assertEqual(self.run_cli(["who", "--object", DOC, "--rights", "8"], reply)[:2],
                         (0, "nobody holds any of these rights\n"))
        self.assertEqual(len(self.run_cli(["who", "--object", DOC], reply)[1].splitlines()), 3)
        self.assertEqual(self.run_cli(["who", "--object", DOC], listing(record(AccessRights="1")))[0], 5)
        # check-session asks about the caller's own session unless another is named by file.
        self.assertEqual(self.run_cli(["check-session", "--object", DOC, "--rights", "3"], {"CheckResult": 1})[:2],
                         (0, "granted\n"))
        self.assertEqual(json.loads(Scripted.requests[0][1]), {"SessionID": SESSION, "ObjectGUID": DOC,
                                                               "SessionGUID": SESSION, "AccessRights": 3})
        with tempfile.NamedTemporaryFile("w") as checked:
            checked.write("{5E55104A-0000-4000-8000-0000000000B2}\n")
            checked.flush()
            self.assertEqual(self.run_cli(["check-session", "--object", DOC, "--rights", "1", "--for-session-file",
                                           checked.name], {"CheckResult": 0})[:2], (1, "not granted\n"))
            self.assertEqual(json.loads(Scripted.requests[0][1])["SessionGUID"], "{5E55104A-0000-4000-8000-0000000000B2}")
        for arguments in (["set", "--object", DOC, "--type", "Document"],
                          ["set", "--object", DOC, "--type", "Document", "--entry", "owner:%s:1" % USER],
                          ["set", "--object", DOC, "--type", "Document", "--entry", "public:x:1"],
                          ["set", "--object", DOC, "--type", "Document", "--entry", "user:%s:-1" % USER],
                          ["set", "--object", DOC, "--entry", "public:1"],
                          ["copy", "--object", DOC, "--type", "Document"],
                          ["copy", "--from", DOC, "--object", DOC, "--type", "Document", "--user", USER],
                          ["check-session", "--object", DOC, "--trustee", USER, "--rights", "1"],
                          ["check-session", "--object", DOC],
                          ["list", "--object", DOC, "--rights", "1"],
                          ["grant", "--object", DOC, "--type", "D", "--user", USER, "--rights", "1", "--from", DOC]):
            with self.subTest(arguments):
                self.assertEqual(self.run_cli(arguments, {})[0], 2)
                self.assertEqual(Scripted.requests, [])

    def test_the_help_says_what_check_reads_and_the_any_bit_rule(self):
        status, out, _ = self.run_cli(["--help"], {})
        self.assertEqual(status, 0)
        text = " ".join(out.split())
        for phrase in ("reads that trustee's OWN entry only", "is granted when ANY ONE of the bits is held",
                       "3 the service refused", "6 the service failed", "7 the service could not reach its identity service"):
            self.assertIn(phrase, text)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
