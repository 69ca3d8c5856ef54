"""``python -m packfold``: the command line (see packfold.cli)."""

import sys

from packfold.cli import main

if __name__ == "__main__":
    sys.exit(main())
