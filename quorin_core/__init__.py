"""Tools around quorin_core_native: picklable normalizers, profiles and a CLI."""
