"""`python -m quorin_core` runs the quorin-normalize command-line tool."""

import sys

from quorin_core.cli import main

if __name__ == "__main__":
    sys.exit(main())
