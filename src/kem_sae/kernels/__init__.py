from .mse.prasad_rao import estimate_mse_prasad_rao
from .optimization.fh import fit_fay_herriot_ml, fit_fay_herriot_reml

__all__ = ["fit_fay_herriot_reml", "fit_fay_herriot_ml", "estimate_mse_prasad_rao"]
