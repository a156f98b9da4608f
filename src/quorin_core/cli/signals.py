"""SIGINT and SIGTERM for one run of quorin-normalize.

The tool's helper threads (reading, writing, whole files) never see a
signal: CPython runs Python handlers in the main thread only. The main
thread's handler records the signal and raises only outside deferred
sections, so that code which must not be cut in the middle (making and
removing the temporary file, moving it into place, waiting on a queue that
a helper thread shares) is never left half done; check() raises at the
points where stopping is safe, which also catches a signal whose exception
was swallowed by a finalizer ("Exception ignored in ...").
"""

from __future__ import annotations

import signal
import threading
from types import FrameType, TracebackType
from typing import Any, Dict, Optional, Type

__all__ = ["Interrupted", "SignalGuard", "signals"]

HANDLED_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Interrupted(BaseException):
    """SIGINT or SIGTERM came: the run stops, cleans up and exits 128 + signum.

    A BaseException, as KeyboardInterrupt is, so that no `except Exception`
    on its way (ours, or a library's) takes it for an error of its own.
    """

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class SignalGuard:
    def __init__(self) -> None:
        self.previous: Dict[int, Any] = {}
        self._reset()

    def _reset(self) -> None:
        self.received: Optional[int] = None
        self.raised = False
        self.depth = 0

    def install(self) -> bool:
        """Takes SIGINT and SIGTERM over; False outside the main thread,
        where signals are left alone. A signal that comes meanwhile is only
        recorded (signal.signal runs the handler of a pending signal, once
        ours for SIGTERM, before it returns): the caller's check() raises it,
        and every handler replaced is known to restore()."""
        if threading.current_thread() is not threading.main_thread():
            return False
        self._reset()
        self.depth += 1
        try:
            for signum in HANDLED_SIGNALS:
                self.previous[signum] = signal.signal(signum, self._handle)
        finally:
            self.depth -= 1
        return True

    def restore(self) -> Optional[int]:
        """Puts the previous handlers back; returns the first signal that
        came while they were ours (None if none came, or none were
        installed). One that comes meanwhile is only recorded: the caller
        decides the status from what is returned."""
        if not self.previous:
            return None
        self.depth += 1
        try:
            for signum, handler in self.previous.items():
                if handler is not None:  # None: not installed from Python
                    signal.signal(signum, handler)
            self.previous = {}
        finally:
            self.depth -= 1
        received = self.received
        self._reset()
        return received

    def _handle(self, signum: int, frame: Optional[FrameType]) -> None:
        if self.received is None:
            self.received = signum
        if self.depth == 0 and not self.raised and not _in_callback(frame):
            self.raised = True
            raise Interrupted(self.received)

    def check(self) -> None:
        """Raises if a signal came, even if its first exception got lost."""
        if self.received is not None:
            self.raised = True
            raise Interrupted(self.received)

    def deferred(self) -> "Deferred":
        """A section during which a signal is recorded but raises nothing."""
        return Deferred(self)


# The clean-ups of the import system's and the weak-reference module's caches
# run as weak-reference callbacks, whenever the collector frees an entry, and
# an exception there is only reported as ignored: a signal that lands in one
# is left to the next check(). Anywhere else (an import under way included)
# the handler raises, so that a blocking read is interrupted.
_CALLBACK_FILES = (
    "<frozen importlib._bootstrap>",
    "<frozen importlib._bootstrap_external>",
    "weakref.py",
    "_weakrefset.py",
)
# The import system's module-lock clean-up is `cb` (in _get_module_lock),
# its cache's `remove`; the weak-reference module's are `remove`/`_remove`.
_CALLBACK_NAMES = frozenset({"cb", "remove", "_remove"})


def _in_callback(frame: Optional[FrameType]) -> bool:
    if frame is None or frame.f_code.co_name not in _CALLBACK_NAMES:
        return False
    return frame.f_code.co_filename.endswith(_CALLBACK_FILES)


class Deferred:
    """Counts in the main thread only: another thread never runs the handler,
    and must not change what the main thread defers."""

    def __init__(self, guard: SignalGuard) -> None:
        self.guard = guard
        self.counted = threading.current_thread() is threading.main_thread()

    def __enter__(self) -> None:
        if self.counted:
            self.guard.depth += 1

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if self.counted:
            self.guard.depth -= 1


# One run at a time owns the process's signals (main() installs it).
signals = SignalGuard()
