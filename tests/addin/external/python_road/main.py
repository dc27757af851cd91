# The entry script of the test package; the stand-in worker only checks that it is there.
