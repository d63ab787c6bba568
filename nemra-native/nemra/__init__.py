"""nemra: numerics in Python with native cores (_gradcore, _dimcore, _arraycore)."""
