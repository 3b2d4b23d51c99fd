"""python -m mbosim: the command line."""

import sys

from mbosim.cli import main

sys.exit(main())
