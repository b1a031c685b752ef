"""The Pythonic layer: iterating selections, transactions, the InsertRecord
event as a callback, and errors as AutomationError."""

import os
import tempfile
import unittest

from support import SAMPLES, register_components

from audiolib_automation import AudioLibrary, AutomationError, Cursor, Dispatch, open_library

ROCK = os.path.join(SAMPLES, "Rock")
ROCK_FILES = 4
NOT_AUDIO = os.path.join(SAMPLES, "Unsorted", "notes.txt")


def setUpModule():
    register_components()


class PythonicTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.lib = open_library(os.path.join(self.dir.name, "library.db"))

    def tearDown(self):
        self.lib.__exit__(None, None, None)
        self.dir.cleanup()

    def test_the_objects_are_the_dispatch_objects_with_pythonic_classes(self):
        self.assertIsInstance(self.lib, AudioLibrary)
        for cursor in (self.lib.Genre, self.lib.Album, self.lib.Artist, self.lib.Detail, self.lib.PlayList,
                       Dispatch("TarnAudioLibrary2.Detail")):
            self.assertIsInstance(cursor, Cursor)
        self.assertEqual(self.lib.tracks.interface_name, "IDetail")
        self.assertEqual(self.lib.tracks, self.lib.Detail)
        self.lib.Detail.Query("")  # the members stay there by their own names
        self.assertEqual(self.lib.Detail.GetRecordCount(), 0)

    def test_select_yields_the_cursor_on_each_record_or_a_dict(self):
        self.assertEqual(self.lib.import_folder(ROCK), ROCK_FILES)
        detail = self.lib.Detail
        self.assertEqual([t.Title for t in detail.select("Genre.Name = 'Rock' order by Title")],
                         ["Gravel", "Stone Road", "Tunnel"])
        self.assertEqual(len(detail), 3)
        rows = list(detail.select("Title = 'Gravel'", as_dict=True))
        self.assertEqual(len(rows), 1)
        self.assertEqual((rows[0]["Title"], rows[0]["Artist"], rows[0]["Album"], rows[0]["Genre"]),
                         ("Gravel", "The Pebbles", "Stone Road", "Rock"))
        self.assertIn("PlayCount", rows[0])
        self.assertIn("Rock", [g["Name"] for g in self.lib.genres.select("", as_dict=True)])
        self.assertEqual(list(detail.select("Title = 'none such'")), [])
        self.assertEqual(list(detail.select("Title = ")), [])  # refused by the query language: nothing

    def test_a_commit_inside_the_loop_ends_it(self):
        self.lib.import_folder(ROCK)
        seen = []
        for track in self.lib.Detail.select(""):
            seen.append(track.Title)
            self.lib.commit()  # resets every cursor
        self.assertEqual(len(seen), 1)

    def test_a_transaction_commits_or_rolls_back(self):
        with self.lib.transaction():
            self.lib.import_folder(ROCK)
        self.lib.rollback()  # nothing left to undo
        self.assertEqual(len(list(self.lib.Detail.select(""))), ROCK_FILES)

        with self.assertRaises(ZeroDivisionError):
            with self.lib.transaction():
                for track in self.lib.Detail.select(""):
                    track.Title = "changed"
                    track.Update()
                self.lib.import_file(os.path.join(SAMPLES, "Jazz"))  # not a file: refused
                1 / 0
        self.assertEqual(sorted(t.Title for t in self.lib.Detail.select("Genre.Name = 'Rock'")),
                         ["Gravel", "Stone Road", "Tunnel"])

    def test_insert_record_reaches_a_python_callback(self):
        self.assertEqual(self.lib.event_names(), ("InsertRecord",))
        calls = []

        def count_tracks():  # the event carries nothing: the sink queries for what it wants
            self.lib.Detail.Query("")
            calls.append(len(self.lib.Detail))

        connection = self.lib.on_insert_record(count_tracks)
        self.assertEqual(self.lib.import_folder(ROCK), ROCK_FILES)
        self.assertFalse(self.lib.import_file(NOT_AUDIO))
        # One per imported track, each after its insert; a refused file fires nothing.
        self.assertEqual(calls, list(range(1, ROCK_FILES + 1)))
        connection.close()
        self.assertFalse(connection.connected)
        self.lib.import_folder(ROCK)
        self.assertEqual(len(calls), ROCK_FILES)
        with self.assertRaises(AttributeError) as e:
            self.lib.connect(InsertTrack=print)
        self.assertIn("InsertRecord", str(e.exception))

    def test_an_exception_in_a_callback_comes_out_of_the_call_that_fired_it(self):
        def refuse():
            raise KeyError("from the callback")

        with self.lib.on_insert_record(refuse):
            with self.assertRaises(KeyError):
                self.lib.import_folder(ROCK)
        # Reported once: the next call is clean.
        self.assertEqual(self.lib.import_folder(ROCK), ROCK_FILES)

    def test_a_released_object_disconnects_its_callbacks(self):
        other = AudioLibrary()
        calls = []
        other.on_insert_record(lambda: calls.append(1))
        other.release()
        self.lib.import_folder(ROCK)
        self.assertEqual(calls, [])
        with self.assertRaises(AutomationError):
            other.DBCommit()


class ErrorsTest(unittest.TestCase):
    def test_a_library_that_cannot_be_opened_raises(self):
        with tempfile.TemporaryDirectory() as d:
            with self.assertRaises(AutomationError) as e:
                open_library(os.path.join(d, "no such folder", "library.db"))
        self.assertIn("cannot be opened", e.exception.message)

    def test_an_unregistered_class_says_what_to_do(self):
        with self.assertRaises(AutomationError) as e:
            Dispatch("TarnAudioLibrary2.NoSuchClass")
        self.assertEqual(e.exception.code & 0xFFFFFFFF, 0x800401F3)
        self.assertIn("run audiolib register", str(e.exception))
        with self.assertRaises(TypeError):
            AudioLibrary("TarnAudioLibrary2.Genre")


if __name__ == "__main__":
    unittest.main()
