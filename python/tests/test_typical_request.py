"""The library objects from Python: the typical request and a few of the
library's scenarios, through late-bound dispatch by the members' own names."""

import os
import tempfile
import unittest

from support import SAMPLES, register_components

from audiolib_automation import AutomationError, Dispatch


def setUpModule():
    register_components()


def column(cursor, prop):
    out = []
    for _ in range(cursor.GetRecordCount()):
        out.append(getattr(cursor, prop))
        cursor.Next()
    return out


class LibraryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.lib = Dispatch("TarnAudioLibrary2.AudioLibrary2")
        self.lib.DBOpen(os.path.join(self.dir.name, "library.db"))

    def tearDown(self):
        self.lib.DBRollback()
        self.lib.DBClose()
        self.lib = None
        self.dir.cleanup()

    def test_typical_request(self):
        self.assertGreaterEqual(self.lib.InsertFromFolder(SAMPLES, True), 6)
        self.lib.DBCommit()
        detail = self.lib.Detail
        detail.Query("Genre.Name = 'Rock' order by Title")
        self.assertEqual(column(detail, "Title"), ["Gravel", "Stone Road", "Tunnel"])
        detail.First()
        self.assertEqual(column(detail, "Artist"), ["The Pebbles", "The Pebbles", "Quiet Hours"])
        detail.First()
        self.assertEqual((detail.Album, detail.Genre, detail.Year), ("Stone Road", "Rock", 2004))
        self.assertTrue(detail.IsFirst())

    def test_out_values_and_unicode(self):
        path = os.path.join(SAMPLES, "Jazz", "Élan Trio", "Smoke Rings", "01 Ronds de fumée.mp3")
        self.assertIs(self.lib.InsertFromFile(path), True)
        self.assertIs(self.lib.InsertFromFile(os.path.join(SAMPLES, "Unsorted", "notes.txt")), False)
        detail = self.lib.Detail
        detail.Query("")
        self.assertEqual(detail.GetRecordCount(), 1)
        self.assertEqual(detail.Title, "Ronds de fumée ♫")
        self.assertEqual(detail.Artist, "Élan Trio")
        self.assertEqual(detail.FileName, "01 Ronds de fumée.mp3")

    def test_properties_written_by_name(self):
        detail = self.lib.Detail
        detail.Title = "Written"
        detail.Rating = 4
        detail.Artist = "Someone"
        detail.Insert()
        detail.Requery()
        self.assertEqual((detail.Title, detail.Rating, detail.Artist), ("Written", 4, "Someone"))
        artist = self.lib.Artist
        artist.Query("Name = 'Someone'")
        self.assertEqual(artist.GetRecordCount(), 1)
        self.assertEqual(artist.Name, "Someone")

    def test_insert_on_an_empty_library_creates_the_default_names(self):
        detail = self.lib.Detail
        detail.Title = "plain"
        detail.Insert()
        detail.Insert()
        self.assertEqual(self.lib.Album.Name, "Unknown")
        for cursor, name in ((self.lib.Album, "Unknown"), (self.lib.Artist, "Unknown"), (self.lib.Genre, "Other")):
            cursor.Requery()
            self.assertEqual(column(cursor, "Name"), [name])
        detail.Requery()
        self.assertEqual(column(detail, "Title"), ["plain", "plain"])
        self.lib.DBCommit()
        self.assertEqual(detail.GetRecordCount(), 0)

    def test_importing_a_file_again_replaces_its_track(self):
        song = os.path.join(SAMPLES, "Rock", "The Pebbles", "Stone Road", "01 Stone Road.mp3")
        self.assertTrue(self.lib.InsertFromFile(song))
        detail = self.lib.Detail
        detail.Query("")
        detail.Rating = 5
        detail.Update()
        self.assertTrue(self.lib.InsertFromFile(song))
        detail.Query("")
        self.assertEqual(detail.GetRecordCount(), 1)
        self.assertEqual((detail.Title, detail.Rating), ("Stone Road", 0))

    def test_the_same_cursor_object_every_time(self):
        self.assertEqual(self.lib.Detail, self.lib.Detail)
        self.assertNotEqual(self.lib.Detail, self.lib.Album)

    def test_unknown_names_and_bad_arguments_are_refused(self):
        with self.assertRaises(AttributeError):
            self.lib.NoSuchMember
        with self.assertRaises(AutomationError) as e:
            self.lib.DBOpen()  # missing argument
        self.assertEqual((e.exception.code & 0xFFFFFFFF, e.exception.message), (0x8002000E, "wrong number of arguments"))
        self.assertIn("DBOpen", str(e.exception))
        with self.assertRaises(TypeError):
            self.lib.DBOpen(3.5)


if __name__ == "__main__":
    unittest.main()
