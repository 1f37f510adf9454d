"""Training, export and evaluation of the vocal separation network (run with /usr/bin/python3)."""
