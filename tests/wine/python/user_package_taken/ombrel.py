# Named like the worker package: the build refuses it.
