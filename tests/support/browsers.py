"""Command lines and environments for the headless browsers the tests drive:
Debian's chromium and firefox-esr, each with a fresh profile, no first-run
pages and no background traffic."""

import json
import os
from pathlib import Path

from processes import give_to


def browser_env(home, display=None):
    """The browser draws nothing on a display (or, given `display`, on that X
    display only) and talks to no session bus."""
    env = {k: v for k, v in os.environ.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
    env.update(HOME=str(home), DBUS_SESSION_BUS_ADDRESS='disabled:')
    if display:
        env['DISPLAY'] = display
    return env


def chromium(profile, url, *extra, user=None, headful=False):
    """With `user`, the profile is theirs, for a browser that runs as them;
    `headful`: with its window and its own questions to the person."""
    Path(profile).mkdir(parents=True, exist_ok=True)
    if user is not None:
        give_to(profile, user)
    return ['chromium', *([] if headful else ['--headless']), '--no-sandbox', '--disable-gpu', '--disable-quic',
            '--no-first-run', '--disable-background-networking', '--disable-component-update',
            '--disable-sync', f'--user-data-dir={profile}', '--window-size=1280,1000', *extra, url]


FIREFOX_PREFS = {
    'browser.shell.checkDefaultBrowser': False,
    'browser.startup.homepage_override.mstone': 'ignore',
    'browser.aboutwelcome.enabled': False,
    'datareporting.policy.dataSubmissionEnabled': False,
    'toolkit.telemetry.reportingpolicy.firstRun': False,
    'app.update.disabledForTesting': True,
    'browser.safebrowsing.update.enabled': False,
    'network.captive-portal-service.enabled': False,
    'network.connectivity-service.enabled': False,
    'extensions.update.enabled': False,
    'browser.tabs.remote.autostart': True,
}


def firefox(profile, url, prefs=None, headful=False):
    """Firefox needs a profile of its own (also as root) and, headless,
    MOZ_HEADLESS=1 in its environment; `prefs` go into the profile beside the
    usual ones."""
    profile = Path(profile)
    profile.mkdir(parents=True, exist_ok=True)
    (profile / 'user.js').write_text(''.join(
        f'user_pref({json.dumps(k)}, {json.dumps(v)});\n' for k, v in {**FIREFOX_PREFS, **(prefs or {})}.items()))
    return ['firefox-esr', *([] if headful else ['--headless']), '--no-remote', '--profile', str(profile),
            '--window-size', '1280,1000', url]
