"""A minimal client of org.freedesktop.portal.ScreenCast, as a screen
recorder would use it: for tests that check what a desktop's portal answers."""

import secrets

from session import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SCREEN_CAST = "org.freedesktop.portal.ScreenCast"

MONITOR = 1
CURSOR_METADATA = 4
PERSIST_UNTIL_REVOKED = 2


class PortalError(Exception):
    def __init__(self, method, response):
        super().__init__(f"{method} answered response {response}")
        self.response = response


class ScreenCastPortal:
    """One portal session on bus (a session.Bus). Each request waits for its
    Response signal and returns its results, or raises PortalError."""

    def __init__(self, bus, timeout=20.0):
        self.bus = bus
        self.timeout = timeout
        self.session = None

    def _request(self, method, signature, args, options):
        token = "vorn" + secrets.token_hex(4)
        sender = self.bus.unique_name[1:].replace(".", "_")
        path = f"{PORTAL_PATH}/request/{sender}/{token}"
        answers = []
        sub = self.bus.subscribe(PORTAL, "org.freedesktop.portal.Request", "Response", path,
                                 lambda _p, values: answers.append(values))
        try:
            options = dict(options, handle_token=GLib.Variant("s", token))
            (handle,) = self.bus.call(PORTAL, PORTAL_PATH, SCREEN_CAST, method,
                                      GLib.Variant(f"({signature}a{{sv}})", (*args, options)), "o")
            assert handle == path, (handle, path)
            response, results = self.bus.wait(lambda: answers and answers[0],
                                        f"the answer to {method}", self.timeout)
        finally:
            self.bus.unsubscribe(sub)
        if response != 0:
            raise PortalError(method, response)
        return results

    def property(self, name):
        return self.bus.get_property(PORTAL, PORTAL_PATH, SCREEN_CAST, name)

    def create_session(self):
        token = "vorn" + secrets.token_hex(4)
        results = self._request("CreateSession", "", (),
                                {"session_handle_token": GLib.Variant("s", token)})
        self.session = results["session_handle"]
        return self.session

    def select_sources(self, restore_token=None, cursor_mode=CURSOR_METADATA):
        options = {"types": GLib.Variant("u", MONITOR),
                   "multiple": GLib.Variant("b", True),
                   "cursor_mode": GLib.Variant("u", cursor_mode),
                   "persist_mode": GLib.Variant("u", PERSIST_UNTIL_REVOKED)}
        if restore_token:
            options["restore_token"] = GLib.Variant("s", restore_token)
        return self._request("SelectSources", "o", (self.session,), options)

    def start(self):
        """Returns Start's results: "streams" [(node id, {"position", "size",
        ...})] and "restore_token"."""
        return self._request("Start", "os", (self.session, ""), {})

    def open_pipewire_remote(self):
        """A file descriptor connected to PipeWire (the caller closes it)."""
        _, fds = self.bus.call(PORTAL, PORTAL_PATH, SCREEN_CAST, "OpenPipeWireRemote",
                               GLib.Variant("(oa{sv})", (self.session, {})), "h")
        return fds[0]

    def close(self):
        """Closes the session unless the portal has already closed it (as it
        does when Start fails)."""
        if self.session and self.session in self.bus.children(PORTAL, self.session.rsplit("/", 1)[0]):
            self.bus.call(PORTAL, self.session, "org.freedesktop.portal.Session", "Close")
        self.session = None
