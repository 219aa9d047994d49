#!/usr/bin/python3
# Signing in with "Remember me" under each kind of desktop secret service a user may have, driven
# through the accessibility tree as journey.py drives the app (its set-up: display, window
# manager, a session bus that starts no secret service of the machine's, the fake of the service
# and its servers). The run provides the secret service itself (build/vexlane-fake-secrets), or
# none, so what the machine has installed decides nothing:
#
# - none on the bus: signing in with empty fields says they are required and sends nothing;
#   ticking "Remember me" is refused at once, the window says why and the box unticks; signing in
#   works.
# - one that prompts (a keyring to create) and is not answered: the window stays live (the tree
#   answers, pages open) and sign-in goes on; the app waits on the open prompt, and once the
#   prompt is dismissed the window says the password was not remembered, and
#   nothing stays remembered.
# - one whose keyring is locked: ticking "Remember me" brings the prompt to unlock it, which the
#   app waits on; answered, the password is remembered; dismissed (with the
#   keyring locked again, in a new run), the window says the keyring stayed locked.
# - one that works: the password is remembered; after quitting, the app started again fills in
#   the e-mail and the password, and signs in with them.
# - the same one locked again (the desktop's session ended), prompting to unlock as the app
#   starts: the window comes up and the login form shows while the prompt waits, and the
#   remembered password reaches the form once the prompt is answered.
#
#   secret_service_journey.py --build-dir BUILD
#
# Screenshots go to <build>/artifacts/secret-service-journey.
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey as J  # noqa: E402

# kSecretStoreWait (app/core/preferences/shared_preferences.h), with room for a loaded machine.
STORE_WAIT = 20
# What the window says when no keyring keeps the password.
NO_KEYRING = "there is no keyring for passwords on this computer."


class SecretServiceJourney(J.Journey):
    def __init__(self, build):
        super().__init__(build, "secret-service-journey")
        self.secrets_proc = None
        self.secrets_log_start = 0

    def start_secrets(self, *flags):
        path = os.path.join(self.dir, "fake-secrets.log")
        self.secrets_log_start = os.path.getsize(path) if os.path.exists(path) else 0
        log = open(path, "ab")
        proc = subprocess.Popen([os.path.join(self.build, "vexlane-fake-secrets")] + list(flags),
                                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        self.procs.append(("fake-secrets", proc))
        ready, _, _ = select.select([proc.stdout], [], [], J.SHORT)
        if not ready or proc.stdout.readline().strip() != b"ready":
            self.fail("the fake secret service did not start")
        self.secrets_proc = proc

    def signal_secrets(self, sig):
        os.kill(self.secrets_proc.pid, sig)

    def dismiss_until_told(self, why):
        """Dismisses the service's prompts until the window says the password was not
        remembered: signing in asks to keep it again, behind the prompt of the first ask."""
        def told():
            self.signal_secrets(signal.SIGHUP)
            return self.find(contains="The password was not remembered: " + why)
        self.wait(told, J.LONG, "the message that the password was not remembered")

    def stop_secrets(self):
        if self.secrets_proc is not None:
            self.secrets_proc.terminate()
            self.secrets_proc.wait(10)
            self.secrets_proc = None

    def first_start(self):
        """A new user's data folder and the app on it, through the intro to home."""
        R = self.pyatspi
        shutil.rmtree(os.path.join(self.dir, "data"), ignore_errors=True)
        self.write_app_files()
        self.start_app()
        self.app = self.wait(self.find_app, J.LONG, "app in the accessibility tree")
        self.click(self.await_node("the intro's start button", R.ROLE_PUSH_BUTTON, name="Start",
                                   enabled=True))
        self.await_node("the home page after the intro", R.ROLE_PUSH_BUTTON, name="Home")

    def restart(self):
        self.quit_app()
        self.start_app()
        self.app = self.wait(self.find_app, J.LONG, "app in the accessibility tree")
        self.await_node("the home page", self.pyatspi.ROLE_PUSH_BUTTON, name="Home")

    def login_page(self):
        R = self.pyatspi
        self.click(self.await_node("the home page's login button", R.ROLE_PUSH_BUTTON,
                                   name="Login"))
        return self.await_node("the login page", R.ROLE_FILLER, name="Client Login")

    def remember_box(self, page):
        return self.await_node("the Remember me box", self.pyatspi.ROLE_CHECK_BOX,
                               contains="Remember me", root=page)

    def ticked(self, page):
        return self.remember_box(page).getState().contains(self.pyatspi.STATE_CHECKED)

    def fill_form(self, page):
        R = self.pyatspi
        email = self.await_node("the e-mail field", R.ROLE_TEXT, name="Email", root=page)
        password = self.await_node("the password field", R.ROLE_PASSWORD_TEXT, name="Password",
                                   root=page)
        self.type_into(email, self.email)
        self.wait(lambda: email.queryText().getText(0, -1) == self.email, J.SHORT,
                  "the typed e-mail in its field")
        self.type_into(password, self.password)
        self.wait(lambda: password.queryText().characterCount == len(self.password), J.SHORT,
                  "the typed password in its field")

    def submit(self, page):
        R = self.pyatspi
        self.click(self.await_node("the login page's login button", R.ROLE_PUSH_BUTTON,
                                   name="Login", enabled=True, root=page))
        self.wait(lambda: self.find(contains="Signed in as " + self.email) or
                  self.find(R.ROLE_PUSH_BUTTON, name="Account Info"), J.LONG,
                  "signed-in account in the window")

    def stored(self):
        with open(self.prefs_file()) as f:
            return json.load(f)

    def secrets_prompted(self):
        """Whether the running fake service has put a prompt in front of the user."""
        with open(os.path.join(self.dir, "fake-secrets.log"), "rb") as f:
            f.seek(self.secrets_log_start)
            return b"prompt shown" in f.read()

    def waits_on_the_prompt(self):
        """The service's prompt is in front of the user and the app waits on it (how long it
        waits is the notifier's unit test, on a virtual clock)."""
        self.wait(self.secrets_prompted, J.SHORT, "the service's prompt in front of the user")
        self.pump()
        if self.find(contains="The password was not remembered"):
            self.fail("the app gave up while the service's prompt was open")
        if not self.stored().get("vexlane.client_login_remember"):
            self.fail("Remember me went off while the service's prompt was open")

    def not_remembered(self, why):
        """The window told `why`, and nothing stays remembered."""
        told = self.await_node("the message that the password was not remembered",
                               contains="The password was not remembered: " + why)
        self.wait(lambda: not self.stored().get("vexlane.client_login_remember"), J.SHORT,
                  "Remember me off in the preferences")
        if "vexlane.client_login_email" in self.stored():
            self.fail("the e-mail stayed remembered")
        if self.password in open(self.prefs_file()).read():
            self.fail("the password went into the preferences file")
        return told

    def run(self):
        R = self.pyatspi

        self.step("no secret service on the bus")
        self.first_start()
        page = self.login_page()
        # Empty fields send nothing and say so.
        self.click(self.await_node("the login page's login button", R.ROLE_PUSH_BUTTON,
                                   name="Login", enabled=True, root=page))
        self.await_node("the message for empty fields", contains="Email and password are required")
        self.screenshot("empty-fields")
        if self.service_saw("login", "POST"):
            self.fail("empty fields reached the service")
        self.fill_form(page)
        self.click(self.remember_box(page))
        self.not_remembered(NO_KEYRING)
        self.wait(lambda: not self.ticked(page), J.SHORT, "Remember me unticked in the window")
        self.screenshot("missing-unticked")
        self.submit(page)
        self.screenshot("missing-signed-in")
        self.quit_app()

        self.step("a secret service whose prompt waits, then is dismissed")
        self.start_secrets("--prompt-to-create")
        self.first_start()
        page = self.login_page()
        self.fill_form(page)
        self.click(self.remember_box(page))
        started = time.monotonic()
        self.submit(page)
        # The window answers while the service's prompt waits: another page opens.
        self.go_to("About")
        self.await_node("the About page's mixed port", R.ROLE_LABEL, contains="socks5://127.0.0.1:")
        if time.monotonic() - started >= STORE_WAIT:
            self.fail("signing in and opening a page took as long as the bounded wait")
        self.screenshot("prompting-live")
        self.waits_on_the_prompt()
        self.dismiss_until_told(NO_KEYRING)
        self.not_remembered(NO_KEYRING)
        self.screenshot("prompting-told")
        self.quit_app()
        self.stop_secrets()

        self.step("a locked keyring unlocked through its prompt")
        self.start_secrets("--locked")
        self.first_start()
        page = self.login_page()
        self.fill_form(page)
        self.click(self.remember_box(page))
        self.submit(page)
        self.waits_on_the_prompt()
        self.screenshot("locked-prompting")
        self.signal_secrets(signal.SIGUSR1)
        self.screenshot("locked-unlocked")
        # The keyring kept it: the app started again fills it in.
        self.restart()
        page = self.login_page()
        password = self.await_node("the password field", R.ROLE_PASSWORD_TEXT, name="Password",
                                   root=page)
        self.wait(lambda: password.queryText().characterCount == len(self.password), J.SHORT,
                  "the password kept after the unlock in its field")
        if self.find(contains="The password was not remembered"):
            self.fail("the window says the password was not remembered")
        self.quit_app()
        self.stop_secrets()

        self.step("a locked keyring whose prompt is dismissed")
        self.start_secrets("--locked")
        self.first_start()
        page = self.login_page()
        self.fill_form(page)
        self.click(self.remember_box(page))
        self.wait(lambda: self.secrets_prompted(), J.SHORT, "the prompt to unlock the keyring")
        self.dismiss_until_told("the keyring stayed locked.")
        self.not_remembered("the keyring stayed locked.")
        self.wait(lambda: not self.ticked(page), J.SHORT, "Remember me unticked in the window")
        self.screenshot("locked-dismissed")
        self.quit_app()
        self.stop_secrets()

        self.step("a working secret service remembers the password")
        self.start_secrets()
        self.first_start()
        page = self.login_page()
        self.fill_form(page)
        self.click(self.remember_box(page))
        self.wait(lambda: self.ticked(page), J.SHORT, "Remember me ticked")
        self.submit(page)
        self.wait(lambda: self.stored().get("vexlane.client_login_remember") is True, J.SHORT,
                  "Remember me on in the preferences")
        if self.password in open(self.prefs_file()).read():
            self.fail("the password went into the preferences file")
        if self.find(contains="The password was not remembered"):
            self.fail("the window says the password was not remembered")
        self.screenshot("working-signed-in")

        self.step("the app started again fills in the remembered password")
        self.restart()
        page = self.login_page()
        password = self.await_node("the password field", R.ROLE_PASSWORD_TEXT, name="Password",
                                   root=page)
        self.wait(lambda: password.queryText().characterCount == len(self.password), J.SHORT,
                  "the remembered password in its field")
        email = self.await_node("the e-mail field", R.ROLE_TEXT, name="Email", root=page)
        if email.queryText().getText(0, -1) != self.email:
            self.fail("the remembered e-mail is not in its field")
        if not self.ticked(page):
            self.fail("Remember me is not ticked after the restart")
        self.screenshot("working-prefilled")
        self.submit(page)
        self.quit_app()

        self.step("a prompt to unlock answered after the window came up")
        os.kill(self.secrets_proc.pid, signal.SIGUSR2)
        self.start_app()
        self.app = self.wait(self.find_app, J.LONG, "app in the accessibility tree")
        self.await_node("the home page", R.ROLE_PUSH_BUTTON, name="Home")
        page = self.login_page()
        password = self.await_node("the password field", R.ROLE_PASSWORD_TEXT, name="Password",
                                   root=page)
        if password.queryText().characterCount != 0:
            self.fail("the password is in the form before the unlock prompt was answered")
        self.screenshot("unlock-prompt-waiting")

        def answered():
            # Answers the prompts shown so far; the app's may not be shown yet at the first look.
            os.kill(self.secrets_proc.pid, signal.SIGUSR1)
            return password.queryText().characterCount == len(self.password)

        self.wait(answered, J.LONG, "the remembered password in its field after the prompt")
        if not self.ticked(page):
            self.fail("Remember me is not ticked after the prompt")
        self.screenshot("unlock-prompt-answered")
        self.submit(page)
        self.quit_app()


def main():
    return J.run_journey(SecretServiceJourney, "secret service journey", write_app_files=False)


if __name__ == "__main__":
    sys.exit(main())
