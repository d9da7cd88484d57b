# SPDX-License-Identifier: MIT
"""The package's exceptions: WpgError, and for a file the system refused, a
class that is also the OSError subclass its errno value calls for."""


class WpgError(OSError):
    """A file the module could not read or write. str() is the wpg tool's
    one-line message; `reason` is that message without the file name;
    `result` is the module's result code behind it, or None where the host
    found the fault itself. Where the system refused the file, errno,
    strerror and filename are set, and the error is also the OSError
    subclass that errno calls for (FileNotFoundError, PermissionError, ...)."""

    __module__ = "wpg"
    reason = None
    result = None

    def __str__(self):
        # The tool's message, where OSError would show "[Errno 2] ...: 'a.wpg'".
        return str(self.args[0]) if len(self.args) == 1 else super().__str__()

    def __reduce__(self):
        # OSError's own would rebuild the error from errno and filename.
        state = dict(self.__dict__, errno=self.errno, strerror=self.strerror, filename=self.filename)
        return type(self), self.args, state


class WpgFileNotFoundError(WpgError, FileNotFoundError):
    __module__ = "wpg"


class WpgPermissionError(WpgError, PermissionError):
    __module__ = "wpg"


class WpgIsADirectoryError(WpgError, IsADirectoryError):
    __module__ = "wpg"


class WpgNotADirectoryError(WpgError, NotADirectoryError):
    __module__ = "wpg"


SYSTEM_ERRORS = (WpgFileNotFoundError, WpgPermissionError, WpgIsADirectoryError, WpgNotADirectoryError)
_BY_SYSTEM_CLASS = {error.__mro__[2]: error for error in SYSTEM_ERRORS}


def failure(kind, message, reason, result=None, errno=None, strerror=None, filename=None):
    """A `kind` of WpgError for a failure; one the system gave an errno value
    for, the class that is also the OSError subclass of that value."""
    if errno is not None and kind is WpgError:
        kind = _BY_SYSTEM_CLASS.get(type(OSError(errno, strerror)), WpgError)
    error = kind(message)
    error.reason, error.result = reason, result
    if errno is not None:
        error.errno, error.strerror, error.filename = errno, strerror, filename
    return error
