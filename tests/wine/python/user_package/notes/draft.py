# Not a package (no __init__.py): an add-in does not carry it.
