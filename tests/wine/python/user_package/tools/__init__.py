"""Helpers of the user's functions, as a package."""
