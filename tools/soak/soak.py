#!/usr/bin/env python3
"""A soak of the whole system (see quenvar_soak/run.py): python3 soak.py --help."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quenvar_soak.run import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
