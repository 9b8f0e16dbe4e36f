"""Minimal sibling package of kem_sae: model terms, errors, seeding and printing."""

from kem.core.terms import RE, Cat, Feature
from kem.errors.model_errors import ModelError
from kem.random import RandomState, seed_from_random_state

__all__ = ["Cat", "Feature", "ModelError", "RE", "RandomState", "seed_from_random_state"]
__version__ = "0.1.0"
