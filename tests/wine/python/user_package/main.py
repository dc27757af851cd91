"""A user's entry script; its functions use a module and a package beside it."""
from ombrel import excel_function

import helper
from tools.scale import scaled


@excel_function(name="user.Twice", category="Mine")
def twice(x):
    return helper.twice(x)


@excel_function(name="user.Scaled", category="Mine")
def scaled_by(x, factor):
    return scaled(x, factor)
