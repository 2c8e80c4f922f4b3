"""Stand-in for the host package's errors module, as the tests need it."""


class ApplyDeltaError(Exception):
    """A delta could not be applied."""
