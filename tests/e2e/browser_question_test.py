#!/usr/bin/python3
"""The browsers' own question about reaching this computer, as a person sees
and answers it: headful Chromium and Firefox ESR on a two-monitor Xvfb, the
test page counted public (as in public_page_test.py), the question found on
the screen and answered as a person would: Chromium's buttons clicked with
the pointer where they are drawn, Firefox's through their access keys
(Alt+A, Alt+B), Allow and Block. Firefox runs with Local Network Access on
for WebSockets.
Screenshots of the whole screen go to the artifacts folder. Also two tabs of
one origin, of which one searches and the other follows.

    browser_question_test.py --helper build/src/vorn-helper --browser chromium|firefox [--artifacts DIR]
"""

import json
import sys
import time
import urllib.request
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / 'support')]
import client_module_test  # noqa: E402
from devtools import DevTools  # noqa: E402
from module_page import ModulePage  # noqa: E402
from local import free_ports, wait_for  # noqa: E402
import public_page_test  # noqa: E402
from screen import Screen, centre  # noqa: E402

# Firefox ignores a press on its question's Allow that comes sooner than this
# after the question was shown, after its window was activated or after the
# question moved (none of which a screenshot tells), and counts the delay
# again from the ignored press; a press before the window is active it
# ignores too, Block's as well. Its default, pinned so the presses keep pace.
FIREFOX_ALLOW_DELAY_MS = 500
FIREFOX_LNA = {'network.lna.blocking': True, 'network.lna.websocket.enabled': True,
               'security.notification_enable_delay': FIREFOX_ALLOW_DELAY_MS}
# The fill of Chromium 156's two question buttons (Block, Allow), and where the
# bubble hangs below the address bar of a window at the screen's top left.
CHROMIUM_BUTTON = (211, 227, 253)
QUESTION_BOX = (0, 60, 1000, 500)
# The fill of Firefox 153's default button (Allow) in its question.
FIREFOX_ALLOW = (53, 132, 228)

QUESTION_WITHIN_S = 20  # a grab of the screen takes a second or two on a busy machine
NOT_RUNNING_WITHIN_S = 10
TRACKING_WITHIN_S = 5


class BrowserQuestionTest(public_page_test.HelperOnXvfb):
    def only(self, browser):
        if self.browser != browser:
            self.skipTest(f'{browser} only')

    def open(self, ports=None, **kwargs):
        if self.browser == 'firefox':
            kwargs.setdefault('prefs', FIREFOX_LNA)
        page = ModulePage(self.browser, ports or self.ports, self.processes, self.xvfb.root, public=True,
                          display=self.xvfb.display, **kwargs)
        self.addCleanup(page.close)
        return page

    def screen(self, name):
        """The screen as a person sees it, kept as NAME.png."""
        path = self.artifacts / f'{name}.png'
        screen = Screen(self.xvfb.env, save=path)
        print(f'screenshot: {path}', file=sys.stderr)
        return screen

    def chromium_buttons(self, name):
        """Chromium's question as drawn: its Block and Allow buttons, left to
        right, where they stayed for half a second (the bubble has settled)."""
        last = [None]

        def drawn():
            buttons = self.screen(name).patches(CHROMIUM_BUTTON, box=QUESTION_BOX)
            settled = len(buttons) == 2 and last[0] is not None and len(last[0]) == 2
            last[0] = buttons
            return buttons if settled else None
        return wait_for(drawn, 'Chromium’s question on the screen', QUESTION_WITHIN_S, 0.5)

    def question_gone(self, name, colour, within=5):
        wait_for(lambda: not self.screen(name).patches(colour, box=QUESTION_BOX), 'the question to go', within, 0.5)

    def answer_firefox(self, key, name):
        """Presses `key` (alt+a: Allow, alt+b: Block) in Firefox's question
        until the question goes, as a person whose press did nothing presses
        again, each time well past the delay Firefox counts from the press
        before. Returns when the press that answered came."""
        deadline = time.monotonic() + QUESTION_WITHIN_S
        while True:
            self.xvfb.run('xdotool', 'key', key)
            pressed = time.monotonic()
            try:
                self.question_gone(name, FIREFOX_ALLOW, within=4 * FIREFOX_ALLOW_DELAY_MS / 1000)
                return pressed
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
                print(f'firefox: {key} did not answer the question, pressed again', file=sys.stderr)

    def click_at(self, point):
        self.xvfb.run('xdotool', 'mousemove', str(point[0]), str(point[1]), 'click', '1')

    @staticmethod
    def reloaded(page, load):
        """Whether the page is another load than `load`; a command the old
        page took as it went is lost, so each try waits a little only."""
        try:
            return page.js('return performance.timeOrigin', timeout=5) != load
        except AssertionError:
            return False

    def attempts(self, page):
        counted = page.js('return attempts')
        return counted['sockets'] + counted['requests']

    def wait_tracking_after(self, page, answered):
        page.wait_kind('tracking', TRACKING_WITHIN_S)
        took = time.monotonic() - answered
        print(f'{self.browser}: tracking {took:.2f} s after the answer', file=sys.stderr)
        self.assertLess(took, TRACKING_WITHIN_S)

    # -- Chromium

    def test_chromium_allow_connects_and_tracks_without_a_reload(self):
        self.only('chromium')
        page = self.open()
        page.wait_kind('asking', QUESTION_WITHIN_S)
        self.assertTrue(page.js('helper.track(true); return true'))  # the wish, kept until connected
        load = page.js('return performance.timeOrigin')
        block, allow = self.chromium_buttons('chromium-question')
        self.click_at(centre(allow))
        answered = time.monotonic()
        self.wait_tracking_after(page, answered)
        self.assertEqual(page.js('return helper.permission'), 'granted')
        self.assertEqual(page.js('return performance.timeOrigin'), load, 'the same page, not reloaded')
        self.question_gone('chromium-allowed', CHROMIUM_BUTTON)
        public_page_test.PublicPageTest.track_and_click(self, page)

    def test_chromium_block_then_reset_to_ask_is_never_not_running(self):
        self.only('chromium')
        page = self.open()
        page.wait_kind('asking', QUESTION_WITHIN_S)
        load = page.js('return performance.timeOrigin')
        block, allow = self.chromium_buttons('chromium-question-first')
        self.click_at(centre(block))
        state = page.wait_kind('blocked', 5)
        self.assertIn('This browser blocks this site', state['reason'])
        tried = self.attempts(page)
        marked = len(page.states())
        time.sleep(5)
        self.assertEqual(self.attempts(page), tried, 'no attempt while blocked')
        self.assertEqual(len(page.states()), marked, 'nothing new said while blocked')

        # The person resets the site's setting to "Ask" (here through DevTools).
        # Chromium 156 then fails the site's attempts at once and asks nothing,
        # in this page, a fresh frame of it or after a reload: the module
        # searches again at once and must not call the helper "not running".
        page.set_permission('prompt')
        state = page.wait_kind(['asking', 'unconfirmed'], QUESTION_WITHIN_S)
        print(f'chromium: reset to Ask, the page is {state["kind"]}', file=sys.stderr)
        if state['kind'] == 'unconfirmed':
            self.assertIn('blocked this site before', state['reason'])
            self.screen('chromium-reset-to-ask')
            page.js('setTimeout(() => location.reload(), 100); return true')
            time.sleep(1)
            wait_for(lambda: self.reloaded(page, load), 'the page to load again', 30, 0.5)
            state = page.wait_kind(['asking', 'unconfirmed'], QUESTION_WITHIN_S)
            print(f'chromium: reloaded, the page is {state["kind"]}', file=sys.stderr)
            self.assertNotIn('not running', json.dumps(page.states()))
            # After the reload Chromium holds the attempts in some runs, with no
            # question drawn, and fails them at once in others: either way the
            # page must not say "not running". Nothing more is asserted here.
            time.sleep(3)
            self.screen('chromium-reset-reloaded')
            self.assertNotIn('not running', json.dumps(page.states()))
            return
        block, allow = self.chromium_buttons('chromium-question-again')
        self.click_at(centre(allow))
        page.wait_kind('connected', TRACKING_WITHIN_S)
        self.assertEqual(page.js('return helper.permission'), 'granted')
        self.assertNotIn('not running', json.dumps(page.states()))

    def second_window(self, first, url):
        """A second window (so neither page is hidden) of the first page's
        origin at `url`; returns a function that evaluates an expression
        there. Chromium's is opened and read through DevTools; Firefox's is
        opened by the first page, which reads it as a window of its origin."""
        if self.browser == 'chromium':
            target = first.browser_target.call('Target.createTarget', url=url, newWindow=True)['targetId']
            with urllib.request.urlopen(first.devtools_http + '/json/list', timeout=10) as reply:
                second = DevTools([t for t in json.load(reply) if t['id'] == target][0]['webSocketDebuggerUrl'])
            self.addCleanup(second.close)
            return second.evaluate
        first.js(f'window.second = window.open({json.dumps(url)}, "second", "popup,width=800,height=500"); '
                 'return true')
        return lambda expression: first.js(f'return window.second.eval({json.dumps(expression)})')

    def test_two_tabs_one_searches_the_other_follows(self):
        nothing = free_ports(3)
        # Firefox lets a page open a window without a click only with this preference.
        first = self.open(nothing, **({'prefs': {**FIREFOX_LNA, 'dom.disable_open_during_load': False}}
                                      if self.browser == 'firefox' else {}))
        # Where nothing listens the browsers fail the request at once, asking nothing.
        first.wait_kind('absent', 10)
        second = self.second_window(first, f'{first.origin}/?ports={",".join(map(str, nothing))}&quiet')
        wait_for(lambda: second('typeof helper !== "undefined" && helper.kind === "absent"'),
                 'the second tab to show what the first found', 30, 0.2)
        start = (self.attempts(first), second('attempts.sockets + attempts.requests'))
        time.sleep(12)
        end = (self.attempts(first), second('attempts.sockets + attempts.requests'))
        visible = (first.js('return document.visibilityState'), second('document.visibilityState'))
        print(f'{self.browser}, two tabs: attempts in 12 s: first {end[0] - start[0]}, '
              f'second {end[1] - start[1]}; visibility {visible}', file=sys.stderr)
        self.assertEqual(visible, ('visible', 'visible'))
        self.assertGreater(end[0] - start[0], 0, 'the first tab searches')
        self.assertEqual(end[1], 0, 'the second tab never searched')
        self.assertEqual(second('helper.kind'), 'absent')
        self.assertIn('not running', second('helper.reason'))

        # The first tab goes: the second takes the search over.
        first.js('helper.close(); return true')
        wait_for(lambda: second('attempts.sockets + attempts.requests') > 0,
                 'the second tab to search once the first stopped', 15, 0.2)

    # -- Firefox

    def test_firefox_no_helper_is_not_running(self):
        self.only('firefox')
        page = self.open(free_ports(3))
        state = page.wait_kind('absent', NOT_RUNNING_WITHIN_S)
        print(f'firefox: absent {page.states()[-1]["heard"] / 1000:.2f} s after the page loaded', file=sys.stderr)
        self.assertIn('Vorn Helper is not running', state['reason'])
        self.assertEqual(self.screen('firefox-no-helper').patches(FIREFOX_ALLOW, box=QUESTION_BOX), [],
                         'no question on the screen')

    def test_firefox_asks_and_allow_tracks_without_a_reload(self):
        self.only('firefox')
        page = self.open()
        page.wait_kind('asking', QUESTION_WITHIN_S)
        self.assertTrue(page.js('helper.track(true); return true'))
        load = page.js('return performance.timeOrigin')
        # Without a window manager nothing gives Firefox's window the focus,
        # and Firefox shows its question only in a focused window: the
        # person's click on the page gives it.
        self.click_at((600, 600))
        wait_for(lambda: self.screen('firefox-question').patches(FIREFOX_ALLOW, box=QUESTION_BOX),
                 'Firefox’s question on the screen', QUESTION_WITHIN_S, 0.5)
        answered = self.answer_firefox('alt+a', 'firefox-allowed')
        self.wait_tracking_after(page, answered)
        self.assertEqual(page.js('return performance.timeOrigin'), load, 'the same page, not reloaded')
        public_page_test.PublicPageTest.track_and_click(self, page)

    def test_firefox_block_is_never_not_running(self):
        self.only('firefox')
        page = self.open()
        page.wait_kind('asking', QUESTION_WITHIN_S)
        self.click_at((600, 600))  # the focus, as above
        wait_for(lambda: self.screen('firefox-question-block').patches(FIREFOX_ALLOW, box=QUESTION_BOX),
                 'Firefox’s question on the screen', QUESTION_WITHIN_S, 0.5)
        self.answer_firefox('alt+b', 'firefox-blocked')
        # Firefox 153's permission turns denied: blocked, and no search runs.
        state = page.wait_kind('blocked', 10)
        self.assertIn('site’s settings', state['reason'])
        before = self.attempts(page)
        time.sleep(5)
        print(f'firefox: after Block: {[(s["kind"], s["permission"]) for s in page.states()]}', file=sys.stderr)
        self.assertEqual((page.js('return helper.kind'), self.attempts(page)), ('blocked', before))
        self.assertNotIn('not running', json.dumps(page.states()))


if __name__ == '__main__':
    client_module_test.main(BrowserQuestionTest, 'question')
