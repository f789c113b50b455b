#!/usr/bin/env python3
"""Swaps folders for a link to an outside folder and back, as fast as it can,
as a Linux process under a running Wine program does: share modes do not
stop it. Runs until the stop file exists, then puts every folder back and
writes "<swaps> <blocked>" to the report file; "<report>.started" tells that
the first swap is done.

usage: folder_swapper.py STOP REPORT OUTSIDE FOLDER...
"""
import os
import sys


def put_back(folder, aside):
    # Whatever took the folder's place meanwhile (an empty folder the program
    # made again, or one it already filled) is merged back into the real one.
    while True:
        try:
            os.rename(aside, folder)
            return
        except OSError:
            pass
        try:
            if os.path.islink(folder):
                os.unlink(folder)
                continue
            for name in os.listdir(folder):
                try:
                    os.rename(os.path.join(folder, name), os.path.join(aside, name))
                except OSError:
                    pass
            os.rmdir(folder)
        except OSError:
            pass


def main():
    stop, report, outside = sys.argv[1:4]
    folders = sys.argv[4:]
    swaps = blocked = 0
    linked = set()
    # Each pass turns every folder into a link or back, so that a link
    # stands in a folder's place half of the time.
    while not os.path.exists(stop):
        for folder in folders:
            aside = folder + ".swapped"
            if folder in linked:
                try:
                    os.unlink(folder)
                except OSError:
                    pass
                put_back(folder, aside)
                linked.discard(folder)
                continue
            try:
                os.rename(folder, aside)
            except OSError:
                blocked += 1
                continue
            try:
                os.symlink(outside, folder)
            except OSError:
                pass
            linked.add(folder)
            swaps += 1
            if swaps == 1:
                open(report + ".started", "w").close()
    for folder in list(linked):
        try:
            os.unlink(folder)
        except OSError:
            pass
        put_back(folder, folder + ".swapped")
    with open(report + ".tmp", "w") as out:
        out.write("%d %d\n" % (swaps, blocked))
    os.rename(report + ".tmp", report)


if __name__ == "__main__":
    main()
