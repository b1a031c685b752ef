"""The Pythonic layer over the library objects.

The objects stay what they are: an ``AudioLibrary`` is the
``TarnAudioLibrary2.AudioLibrary2`` dispatch object, and ``lib.Detail`` is
its track cursor object, with every member reachable by its own name
(``lib.DBCommit()``, ``lib.Detail.Title``). These classes only add PEP 8
methods on top.
"""

from __future__ import annotations

import contextlib
from typing import Any, Callable, Iterator, Literal, overload

from ._runtime import AutomationError
from .dispatch import Connection, Dispatch, interface_class

__all__ = ["AudioLibrary", "Cursor", "open_library", "LIBRARY_CLASS"]

#: The name the library object is created by.
LIBRARY_CLASS = "TarnAudioLibrary2.AudioLibrary2"

_E_FAIL = -2147467259  # 0x80004005


@interface_class("IGenre")
@interface_class("IAlbum")
@interface_class("IArtist")
@interface_class("IDetail")
@interface_class("IPlayList")
class Cursor(Dispatch):
    """A cursor object (``lib.Genre``, ``lib.Album``, ``lib.Artist``,
    ``lib.Detail``, ``lib.PlayList``): a selection of one table's records
    and the current record's fields as properties.

    Every object of one class shares one cursor, so two loops over
    ``lib.Detail`` at once move the same cursor.
    """

    @overload
    def select(self, condition: str = "", *, as_dict: Literal[False] = False) -> Iterator["Cursor"]: ...
    @overload
    def select(self, condition: str = "", *, as_dict: Literal[True]) -> Iterator[dict[str, Any]]: ...

    def select(self, condition: str = "", *, as_dict: bool = False) -> Iterator[Any]:
        """Selects the records that meet condition (a condition of the query
        language; "" selects every record) and yields, for each, the cursor
        on it, or with as_dict=True a dict of its fields.

        A condition the query language refuses selects nothing (the
        component's message goes to the standard error stream)."""
        self.Query(condition)
        return self.records(as_dict=as_dict)

    def records(self, *, as_dict: bool = False) -> Iterator[Any]:
        """Yields the current selection from its first record, as select does.
        A commit, rollback or new selection made in the loop ends it."""
        count = self.GetRecordCount()
        if not count:
            return
        self.First()
        for _ in range(count):
            yield self.as_dict() if as_dict else self
            if self.IsLast() or not self.GetRecordCount():
                return
            self.Next()

    def __iter__(self) -> Iterator["Cursor"]:
        return self.records()

    def __len__(self) -> int:
        """The number of selected records."""
        return self.GetRecordCount()

    def as_dict(self) -> dict[str, Any]:
        """The fields of the current record (or the pending values when there
        is none), by property name."""
        return {name: getattr(self, name) for name in self.property_names()}


@interface_class("IAudioLibrary2")
class AudioLibrary(Dispatch):
    """The library object: one library file, its imports, its transaction,
    and the cursor objects ``Genre``, ``Album``, ``Artist``, ``Detail``,
    ``PlayList``.

    Everything changed since the last commit or rollback is one
    transaction; nothing is ever committed implicitly.
    """

    def __new__(cls, name: str = LIBRARY_CLASS) -> "AudioLibrary":
        obj = super().__new__(cls, name)
        if not isinstance(obj, AudioLibrary):
            obj.release()
            raise TypeError("%s is not the library object (%s)" % (name, obj.interface_name))
        return obj

    def __init__(self, name: str = LIBRARY_CLASS) -> None:
        pass

    def open(self, path: str) -> "AudioLibrary":
        """Opens (or creates) the library file at path. Raises AutomationError
        when the library stays closed; the reason is then on the standard
        error stream. A library already open stays the one that is open."""
        self.DBOpen(path)
        # While no library is open a cursor object does nothing and leaves
        # its out values unwritten, so IsFirst reads false; on an open
        # library, after First, IsFirst is true whether or not anything is
        # selected.
        genre = self.Genre
        genre.First()
        if not genre.IsFirst():
            raise AutomationError("opening " + path, _E_FAIL,
                                  "the library file cannot be opened (see the message on standard error)")
        return self

    def close(self) -> None:
        """Closes the library file; what was not committed is lost."""
        self.DBClose()

    def commit(self) -> None:
        """Makes every change since the last commit or rollback durable; every
        cursor's selection ends."""
        self.DBCommit()

    def rollback(self) -> None:
        """Undoes every change since the last commit or rollback; every
        cursor's selection ends."""
        self.DBRollback()

    @contextlib.contextmanager
    def transaction(self) -> Iterator["AudioLibrary"]:
        """Commits at the end of the block, or rolls back when the block raises
        (and lets the exception through). What was changed before the block
        and not yet committed belongs to the same transaction."""
        try:
            yield self
        except BaseException:
            self.DBRollback()
            raise
        self.DBCommit()

    def import_file(self, path: str) -> bool:
        """Imports one audio file; False when it is not one the library takes."""
        return bool(self.InsertFromFile(path))

    def import_folder(self, path: str, recursive: bool = True) -> int:
        """Imports the audio files of a folder (and of its subfolders when
        recursive); returns how many were imported."""
        return int(self.InsertFromFolder(path, recursive))

    def on_insert_record(self, callback: Callable[[], Any]) -> Connection:
        """Calls callback() after each track an import inserts."""
        return self.connect(InsertRecord=callback)

    @property
    def genres(self) -> Cursor:
        """The Genre cursor object."""
        return self.Genre

    @property
    def albums(self) -> Cursor:
        """The Album cursor object."""
        return self.Album

    @property
    def artists(self) -> Cursor:
        """The Artist cursor object."""
        return self.Artist

    @property
    def tracks(self) -> Cursor:
        """The Detail (track) cursor object."""
        return self.Detail

    @property
    def playlists(self) -> Cursor:
        """The PlayList cursor object."""
        return self.PlayList

    def __enter__(self) -> "AudioLibrary":
        return self

    def __exit__(self, *exc: object) -> None:
        """Closes the library file and releases the object."""
        try:
            self.DBClose()
        finally:
            self.release()


def open_library(path: str) -> AudioLibrary:
    """Creates the library object and opens the library file at path:
    ``with open_library("library.db") as lib: ...`` closes it at the end."""
    lib = AudioLibrary()
    try:
        return lib.open(path)
    except BaseException:
        lib.release()
        raise
