"""The attacks of tools/http_attacks.py, by kind: each module registers its own (common.attack)."""
