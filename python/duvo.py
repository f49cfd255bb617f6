"""Talk to a DUVO knowledge base from Python, through the C library libduvo.

    import duvo
    with duvo.open(".", "tst", seed=0) as bot:
        print(bot.say("Hello"))

Since 1.1 one knowledge base holds many conversations, each with its own history and
switches, all learning into the same files; they may be used from several threads:

    with duvo.open_base(".", "tst", seed=0) as base:
        alice = base.conversation()
        bob = base.conversation()
        print(alice.say("Hello"), bob.say("Who are you?"))
        alice.end()

A session talks to the four files DUVO1 to DUVO4 (with the extension that the argument
names, as on duvo's command line) exactly as `duvo` does in line mode: each line said is
one turn, a command or a sentence that is learned and answered. Saying BYE, or leaving
the `with` block, or close(), saves the counters. Failures raise duvo.Error (or one of
its kinds) with the library's message. A session may be used from several threads: its
calls are taken one at a time. Texts are str; one holding a NUL character, or a seed
outside 0 to 2**32-1, raises ValueError.

A session, base or conversation belongs to the process that opened it. In a child made by
os.fork() (multiprocessing's "fork" start method among them) it cannot be used: its
methods raise ClosedError, it counts as ended and closed, and its close, end and the
end of its `with` block do nothing there; the parent's files are never touched from the
child, and the child holds no lock on them. The child may open a base of its own.
"""

import ctypes
import os
import threading

# Not "open": `from duvo import *` must not hide the built-in open().
__all__ = ["Session", "Error", "DataFilesError", "InUseError", "EndedError",
           "GREETING", "ANSWER_SIZE", "open_base", "Base", "Conversation", "ClosedError"]

# Where cmake --install put the library, relative to this file; the text in at-signs is
# left as it stands when the module is used from the source tree, and the system's search
# for libduvo.so.1 is used instead.
_LIBRARY_FROM_HERE = "@DUVO_PYTHON_LIBRARY@"
_LIBRARY_NAME = "libduvo.so.1"

_OK, _ARGUMENT, _DATA_FILES, _IN_USE, _BUFFER_TOO_SMALL, _ENDED, _FAILURE, _NO_MEMORY = range(8)


class Error(Exception):
    """A failure of libduvo; `code` is its error code, the text its message."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


class DataFilesError(Error):
    """The knowledge base cannot be opened: a file is missing, unreadable or damaged."""


class InUseError(Error):
    """Another session or program holds the knowledge base."""


class EndedError(Error):
    """The session has ended (BYE); nothing more can be said."""


class ClosedError(Error):
    """The conversation's knowledge base is closed (by its close, or after a failure)."""


_CLOSED = 8
_KINDS = {_DATA_FILES: DataFilesError, _IN_USE: InUseError, _ENDED: EndedError,
          _CLOSED: ClosedError}


# The process this module runs in, as the objects compare it with the one that opened them.
_this_process = os.getpid()


def _after_fork_in_child():
    global _this_process
    _this_process = os.getpid()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _refused_in_fork(opener):
    return ClosedError(_CLOSED, "the knowledge base belongs to process %d, which opened it; "
                                "a forked process cannot use it" % opener)


def _load():
    here = os.path.dirname(os.path.abspath(__file__))
    if not _LIBRARY_FROM_HERE.startswith("@"):
        installed = os.path.normpath(os.path.join(here, _LIBRARY_FROM_HERE))
        if os.path.exists(installed):
            return ctypes.CDLL(installed)
    return ctypes.CDLL(_LIBRARY_NAME)


_lib = _load()
_session_p = ctypes.c_void_p
_lib.duvo_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32,
                           ctypes.POINTER(_session_p)]
_lib.duvo_open.restype = ctypes.c_int
_lib.duvo_say.argtypes = [_session_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t,
                          ctypes.POINTER(ctypes.c_size_t)]
_lib.duvo_say.restype = ctypes.c_int
_lib.duvo_ended.argtypes = [_session_p]
_lib.duvo_ended.restype = ctypes.c_int
_lib.duvo_close.argtypes = [_session_p]
_lib.duvo_close.restype = ctypes.c_int
_lib.duvo_last_error_message.argtypes = []
_lib.duvo_last_error_message.restype = ctypes.c_char_p
_lib.duvo_greeting.argtypes = []
_lib.duvo_greeting.restype = ctypes.c_char_p
_lib.duvo_version.argtypes = []
_lib.duvo_version.restype = ctypes.c_char_p
_lib.duvo_answer_size.argtypes = []
_lib.duvo_answer_size.restype = ctypes.c_size_t

# The bytes an answer may take with its zero byte, as the library says (DUVO_ANSWER_SIZE).
ANSWER_SIZE = _lib.duvo_answer_size()

GREETING = _lib.duvo_greeting().decode("utf-8")
__version__ = _lib.duvo_version().decode("ascii")


def _check(code):
    if code != _OK:
        message = _lib.duvo_last_error_message().decode("utf-8", "replace")
        raise _KINDS.get(code, Error)(code, message)


def _text(value, what):
    """The bytes the library takes for a str; anything else is refused, not turned into
    the text of its repr."""
    if not isinstance(value, str):
        raise TypeError("%s must be str, not %s" % (what, type(value).__name__))
    if "\0" in value:
        raise ValueError("%s holds a NUL character" % what)
    return value.encode("utf-8", "surrogateescape")


def _path(value):
    path = os.fspath(value)
    if isinstance(path, str):
        return _text(path, "directory")
    if b"\0" in path:
        raise ValueError("directory holds a NUL byte")
    return path


def _seed(value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("seed must be int, not %s" % type(value).__name__)
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError("seed must be from 0 to 2**32-1, not %d" % value)
    return value


class _Ending:
    """A with-block ends it, and so does the collector; ending twice is allowed. Each
    kind's _finish does the ending under its lock. In a forked child none of them calls
    the library or takes the lock (a thread of the parent may have held it at the fork)."""

    _opener = None  # the process that opened it

    def _forked(self):
        return self._opener is not None and self._opener != _this_process

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self._finish()
        return False

    def __del__(self):
        try:
            if getattr(self, "_lock", None) is not None:
                self._finish()
        except Exception:
            pass


class _Talker(_Ending):
    """What a session and a conversation share: a handle used under a lock (ctypes lets
    other threads run during a call, and one handle is not for two threads at once), the
    answer buffer, and the end that is allowed twice."""

    _say_call = _ended_call = _end_call = None  # the library's functions, set below
    _gone = "the session is closed"

    def _start(self, handle):
        self._handle = handle
        self._answer = ctypes.create_string_buffer(ANSWER_SIZE)

    def say(self, line):
        """Says one line and returns what duvo's line mode writes for it: the answer,
        "" for a command, "BYE....." for BYE (which ends this conversation)."""
        text = _text(line, "line")
        if self._forked():
            raise _refused_in_fork(self._opener)
        with self._lock:
            if self._handle is None:
                raise EndedError(_ENDED, self._gone)
            length = ctypes.c_size_t()
            _check(type(self)._say_call(self._handle, text, self._answer, ANSWER_SIZE,
                                        ctypes.byref(length)))
            return self._answer.raw[:length.value].decode("utf-8")

    @property
    def ended(self):
        """True once it has ended (BYE, its end, a failure of the files, its base closed),
        and in a forked child."""
        if self._forked():
            return True
        with self._lock:
            return self._handle is None or bool(type(self)._ended_call(self._handle))

    def _finish(self):
        if self._forked():
            return
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                _check(type(self)._end_call(handle))


class Session(_Talker):
    """One conversation with a knowledge base; made by duvo.open()."""

    _say_call = _lib.duvo_say
    _ended_call = _lib.duvo_ended
    _end_call = _lib.duvo_close

    def __init__(self, directory=".", argument="", seed=0):
        self._opener = _this_process
        self._lock = threading.Lock()
        self._handle = None
        directory = None if directory is None else _path(directory)
        argument = _text(argument, "argument")
        seed = _seed(seed)
        handle = _session_p()
        _check(_lib.duvo_open(directory, argument, seed, ctypes.byref(handle)))
        self._start(handle)

    def close(self):
        """Ends the session as BYE does, saving its counters; closing twice is allowed.
        After a failure of the files it raises that failure again: nothing was saved."""
        self._finish()


def open(directory=".", argument="", seed=0):
    """Opens the knowledge base in `directory` named by `argument` (as on duvo's command
    line). `seed` starts the choice of answers (the same seed, the same answers); 0 takes
    it from the clock as the program does."""
    return Session(directory, argument, seed)


# The knowledge base with many conversations (libduvo 1.1).
_base_p = ctypes.c_void_p
_conversation_p = ctypes.c_void_p
_lib.duvo_base_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32,
                                ctypes.POINTER(_base_p)]
_lib.duvo_base_open.restype = ctypes.c_int
_lib.duvo_base_close.argtypes = [_base_p]
_lib.duvo_base_close.restype = ctypes.c_int
_lib.duvo_conversation_start.argtypes = [_base_p, ctypes.POINTER(_conversation_p)]
_lib.duvo_conversation_start.restype = ctypes.c_int
_lib.duvo_conversation_say.argtypes = [_conversation_p, ctypes.c_char_p, ctypes.c_char_p,
                                       ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
_lib.duvo_conversation_say.restype = ctypes.c_int
_lib.duvo_conversation_ended.argtypes = [_conversation_p]
_lib.duvo_conversation_ended.restype = ctypes.c_int
_lib.duvo_conversation_end.argtypes = [_conversation_p]
_lib.duvo_conversation_end.restype = ctypes.c_int


class Base(_Ending):
    """One knowledge base with many conversations; made by duvo.open_base(). The
    conversations may be used from different threads: the base takes one turn at a time,
    in the order it gets them."""

    def __init__(self, directory=".", argument="", seed=0):
        self._opener = _this_process
        self._handle = None
        self._lock = threading.Lock()  # the handle is not used while it is closed
        handle = _base_p()
        directory = None if directory is None else _path(directory)
        _check(_lib.duvo_base_open(directory, _text(argument, "argument"), _seed(seed),
                                   ctypes.byref(handle)))
        self._handle = handle

    def conversation(self):
        """Starts a new conversation, at the greeting."""
        if self._forked():
            raise _refused_in_fork(self._opener)
        with self._lock:
            if self._handle is None:
                raise ClosedError(_CLOSED, "the knowledge base is closed")
            handle = _conversation_p()
            _check(_lib.duvo_conversation_start(self._handle, ctypes.byref(handle)))
        return Conversation(self, handle)

    @property
    def closed(self):
        return self._handle is None or self._forked()

    def close(self):
        """Ends the conversations still open and saves the counters; closing twice is
        allowed. The conversations refuse (ClosedError) after it. After a failure of the
        files it raises that failure again: nothing was saved."""
        self._finish()

    def _finish(self):
        if self._forked():
            return
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                _check(_lib.duvo_base_close(handle))


class Conversation(_Talker):
    """One conversation on a Base; made by Base.conversation()."""

    _say_call = _lib.duvo_conversation_say
    _ended_call = _lib.duvo_conversation_ended
    _end_call = _lib.duvo_conversation_end
    _gone = "the conversation has ended"

    def __init__(self, base, handle):
        self._opener = base._opener
        self._base = base  # the base's handle outlives its conversations' use of it
        self._lock = threading.Lock()
        self._start(handle)

    def end(self):
        """Ends the conversation as BYE does; ending twice is allowed."""
        self._finish()


def open_base(directory=".", argument="", seed=0):
    """Opens the knowledge base in `directory` named by `argument` (as on duvo's command
    line) for many conversations; `seed` as for open()."""
    return Base(directory, argument, seed)
