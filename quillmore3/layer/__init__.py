"""Network layers: blocks, the variational engine, and per-column input, output and sampling layers."""
