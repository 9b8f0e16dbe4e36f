"""The argument boundary: bad input to any kernel entry point is a ValueError or TypeError whose
message starts with the kernel's name and names the argument.

Every compiled entry point of kem_sae._core and every kernel wrapper is listed once with valid
arguments and the kinds of its array and integer arguments (a completeness test keeps the
table in step with the module); the faults are generated from the kinds:

  dimension      one more dimension                 ValueError  "fn: X must be two-dimensional, got shape ..."
  dtype          int32 for floats, float for codes   TypeError   "fn: X must be a C-contiguous float64 array, got int32"
  strided        a non-contiguous view              TypeError   (compiled core; the wrappers copy it: same result)
  nan            NaN in a checked float array       ValueError  "fn: X contains NaN or infinite values"
  index          an area code equal to n_areas      ValueError  "fn: area_indices[3] = 3 lies outside ..."
  method         "MOM"                              ValueError  "fn: method must be "REML" or "ML", got "MOM""
  fraction       an integer option given as 10.5    TypeError   "fn: max_iter must be an integer, got 10.5" (wrappers)
  huge           an integer option of 2**70         ValueError  "fn: max_iter must be an integer in [0, ...], got ..."
  none           None for an array (wrappers)        ValueError  "fn: X must be an array of real numbers, got None"
  none_entry     None as its first entry (wrappers)  ValueError  "fn: X must hold real numbers, got None at position 0"
"""

import numpy as np
import pytest

from kem_sae import _core
from kem_sae.kernels import prediction
from kem_sae.kernels.mse import analytical_unit, bootstrap_area, bootstrap_unit, prasad_rao
from kem_sae.kernels.optimization import fh, lmm
from kem_sae.kernels.simulations import ebp_monte_carlo as ebp
from kem_sae.kernels.transformations import boxcox, estimation

RNG = np.random.default_rng(0)
X = np.column_stack([np.ones(6), RNG.normal(size=6)])
Y = X @ [1.0, 0.5] + RNG.normal(size=6)
D = RNG.uniform(0.5, 1.0, 6)
XU = np.column_stack([np.ones(12), RNG.normal(size=12)])
YU = XU @ [1.0, 0.5] + RNG.normal(size=12)
AREA = np.repeat(np.arange(3), 4).astype(np.int64)
NI, Y_SQ, YI_SUM, XI_SUM, XTX, XTY = _core.nested_error_stats(XU, YU, AREA, 3)
KEYS = _core.prng_split(_core.prng_key(1), 3)
DESIGN = _core.NestedErrorDesign(XU, AREA, 3)
# A padded sample: 3 areas of 4 units (the unit design above), placed among 4 population areas.
XP = XU.reshape(3, 4, 2).copy()
MASK = np.ones((3, 4))
MASK[2, 3] = 0.0
XPOP = np.column_stack([np.ones(4), RNG.normal(size=4)])
NPOP = np.array([40.0, 30.0, 20.0, 10.0])
POP_IDX = np.array([2, 0, 3], dtype=np.int64)
PXTX, PSUMX, PNI = _core.precompute_design_stats(XP, MASK)
KEY3 = _core.prng_split(_core.prng_key(3), 6).reshape(2, 3, 2)
YP = (XP @ [1.0, 0.5]) * MASK
XTY_B = np.vstack([XP.reshape(-1, 2).T @ YP.ravel()] * 2)
SUMY_B = np.vstack([YP.sum(axis=1)] * 2)
YSQ_B = np.full(2, float(YP.ravel() @ YP.ravel()))

F, FS, I, M, K = "float", "float, any value", "codes", "method", "keys"
INT = "integer"  # an integer option (wrappers: fraction and huge faults)

# The EBP engine: three areas of four units, ragged and padded.
EBP_KEY = _core.prng_key(5)
EBP_OFFSETS = np.array([0, 4, 8, 12], dtype=np.int64)
EBP_PADDED = XU.reshape(3, 4, 2)
EBP_MODEL = dict(beta=np.array([1.0, 0.5]), u_eblup=np.array([0.1, 0.0, -0.1]), gamma=np.array([0.5, 0.0, 0.9]))
EBP_SCALARS = dict(sigma_u=0.5, sigma_e=1.0, lmbda=0.3, shift=0.0)
EBP_RAGGED = dict(X=XU, offsets=EBP_OFFSETS, area_idx=np.array([0, 2, 4]), n_areas_total=5, **EBP_MODEL,
                  **EBP_SCALARS, transformation="boxcox")
EBP_KINDS = dict(X=F, offsets=I, area_idx=I, beta=F, u_eblup=F, gamma=F, transformation=M)

# The EBP bootstrap: the padded EBP population as census, its first two units per area as sample.
EBP_SMP = np.ascontiguousarray(EBP_PADDED[:, :2])
EBP_STATS = dict(zip(("Xt_X_const", "sum_X_const", "n_i_const"),
                     bootstrap_unit.precompute_design_stats(EBP_SMP, np.ones((3, 2)))))
EBP_TRIPLES = _core.prng_split(_core.prng_key(6), 6).reshape(2, 3, 2)
EBP_BOOT = dict(X_smp_padded=EBP_SMP, mask_smp=np.ones((3, 2)), smp_area_idx_in_pop=np.arange(3),
                beta_hat=np.array([1.0, 0.5]), sigma_u=0.5, sigma_e=1.0, lambda_param=0.3, shift=0.0, z=2.0)
EBP_BOOT_KINDS = dict(X_smp_padded=F, mask_smp=F, smp_area_idx_in_pop=I, beta_hat=F)
BHF_PLAN_ARGS = dict(X_smp_padded=XP, mask_smp=MASK, X_pop_means=XPOP, N_i=NPOP, smp_area_idx_in_pop=POP_IDX,
                     beta_hat=np.array([1.0, 0.5]), sigma_u=0.5, sigma_e=1.0, Xt_X_const=PXTX, sum_X_const=PSUMX,
                     n_i_const=PNI, p=2, infinite_pop=False, has_intercept=True)
BHF_PLAN = _core.BhfBootstrap(**BHF_PLAN_ARGS)
EBP_PLAN = _core.EbpBootstrap(X_pop=XU, pop_offsets=EBP_OFFSETS, transformation="boxcox", indicators=127, n_mc=2,
                              **EBP_BOOT, **EBP_STATS)

# name -> (kernel name in messages, call, valid keyword arguments, {argument: kind}, index bound)
CORE = {
    "fh_loss": ("fh_loss", _core.fh_loss, dict(method="REML", log_sigma=0.0, X=X, y=Y, D=D, order=1),
                dict(method=M, X=F, y=F, D=F)),
    "fh_fit": ("fh_fit", _core.fh_fit, dict(method="REML", init_log_sigma=0.0, X=X, y=Y, D=D, tol=1e-4, max_iter=100),
               dict(method=M, X=F, y=F, D=F)),
    "fh_fit_batch": ("fh_fit_batch", _core.fh_fit_batch,
                     dict(method="ML", init_log_sigma=0.0, X=X, Y=np.vstack([Y, Y + 1]), D=D, tol=1e-4, max_iter=100),
                     dict(method=M, X=F, Y=F, D=F)),
    "prasad_rao": ("estimate_mse_prasad_rao", _core.prasad_rao,
                   dict(X=X, y=Y, D=D, beta_hat=np.array([1.0, 0.5]), sigma_u2=0.3, beta_cov=np.eye(2) * 0.1,
                        method="FH"),
                   dict(X=F, y=F, D=F, beta_hat=F, beta_cov=F, method=M)),
    "bootstrap_area_sse": ("bootstrap_area_sse", _core.bootstrap_area_sse,
                           dict(method="REML", keys=KEYS, X=X, D=D, beta_hat=np.array([1.0, 0.5]), sigma_u=0.5,
                                acc=np.zeros(6)),
                           dict(method=M, keys=K, X=F, D=F, beta_hat=F, acc=F)),
    "nested_error_stats": ("sufficient_stats", _core.nested_error_stats,
                           dict(X=XU, y=YU, area_indices=AREA, n_areas=3), dict(X=F, y=F, area_indices=I)),
    "area_sums": ("area_sums", _core.area_sums, dict(X=XU, area_indices=AREA, n_areas=3),
                  dict(X=F, area_indices=I)),
    "nested_error_criterion": ("lmm_core_calc", _core.nested_error_criterion,
                               dict(params=np.zeros(2), ni=NI, yi_sum=YI_SUM, Xi_sum=XI_SUM, XtX=XTX, Xty=XTY,
                                    y_sq_sum=Y_SQ, method="REML"),
                               dict(params=F, ni=F, yi_sum=F, Xi_sum=F, XtX=F, Xty=F, method=M)),
    "nested_error_derivatives": ("lmm_loss_derivatives", _core.nested_error_derivatives,
                                 dict(params=np.zeros(2), ni=NI, yi_sum=YI_SUM, Xi_sum=XI_SUM, XtX=XTX, Xty=XTY,
                                      y_sq_sum=Y_SQ, method="ML", order=2),
                                 dict(params=F, ni=F, yi_sum=F, Xi_sum=F, XtX=F, Xty=F, method=M)),
    "nested_error_fit": ("fit_lmm", _core.nested_error_fit,
                         dict(init_params=np.zeros(2) - 0.5, X=XU, y=YU, area_indices=AREA, n_areas=3, method="REML",
                              tol=1e-4, max_iter=100, compute_hessian=True),
                         dict(init_params=F, X=F, y=F, area_indices=I, method=M)),
    "nested_error_evaluate": ("evaluate_lmm_stats", _core.nested_error_evaluate,
                              dict(params=np.zeros(2), X=XU, y=YU, area_indices=AREA, n_areas=3, method="ML"),
                              dict(params=F, X=F, y=F, area_indices=I, method=M)),
    "NestedErrorDesign": ("NestedErrorDesign", _core.NestedErrorDesign, dict(X=XU, area_indices=AREA, n_areas=3),
                          dict(X=F, area_indices=I)),
    "boxcox_profile_trial": ("boxcox_profile_trial", _core.boxcox_profile_trial,
                             dict(design=DESIGN, y_raw=np.exp(YU / 4), lmbda=0.5, tol=1e-4, max_iter=100),
                             dict(y_raw=F)),
    "predict_unit_eblup": ("predict_unit_eblup", _core.predict_unit_eblup,
                           dict(X=XU, y=YU, beta=np.array([1.0, 0.5]), sigma_u=0.5, sigma_e=1.0, area_ids=AREA,
                                n_areas=3),
                           dict(X=F, y=F, beta=F, area_ids=I)),
    "boxcox_forward": ("boxcox_transform", _core.boxcox_forward, dict(y=np.exp(YU), lmbda=0.3), dict(y=FS)),
    "boxcox_inverse": ("inverse_transform", _core.boxcox_inverse, dict(y_trans=YU, lmbda=0.3, kind="boxcox"),
                       dict(y_trans=FS)),
    "boxcox_log_jacobian": ("boxcox_log_jacobian", _core.boxcox_log_jacobian, dict(y=np.exp(YU), lmbda=0.3),
                            dict(y=FS)),
    "norm_ppf": ("norm_ppf", _core.norm_ppf, dict(p=np.array([0.1, 0.5, 0.9])), dict(p=FS)),
    "analytical_mse_bhf": ("analytical_mse_bhf", _core.analytical_mse_bhf,
                           dict(sigma_u2=0.4, sigma_e2=1.0, beta_cov=np.eye(2) * 0.01, X_pop_means=XPOP,
                                n_i_sample=np.array([4.0, 0.0, 3.0, 4.0]), var_cov_params=np.eye(2) * 0.01,
                                X_smp_means=XPOP),
                           dict(beta_cov=F, X_pop_means=F, n_i_sample=F, var_cov_params=F, X_smp_means=F)),
    "precompute_design_stats": ("precompute_design_stats", _core.precompute_design_stats,
                                dict(X_smp_padded=XP, mask_smp=MASK), dict(X_smp_padded=F, mask_smp=F)),
    "newton_refit_batch": ("fit_lmm_reml_newton_batched", _core.newton_refit_batch,
                           dict(init_params=np.full((2, 2), -0.5), Xt_y=XTY_B, Xt_X=PXTX, sum_X=PSUMX, sum_y=SUMY_B,
                                y_sq_sum=YSQ_B, n_i=PNI, p=2, max_iter=8),
                           dict(init_params=F, Xt_y=F, Xt_X=F, sum_X=F, sum_y=F, y_sq_sum=F, n_i=F)),
    "newton_refit_objective": ("newton_refit_objective", _core.newton_refit_objective,
                               dict(theta=np.zeros(2), Xt_y=XTY_B[0], Xt_X=PXTX, sum_X=PSUMX, sum_y=SUMY_B[0],
                                    y_sq_sum=float(YSQ_B[0]), n_i=PNI),
                               dict(theta=F, Xt_y=F, Xt_X=F, sum_X=F, sum_y=F, n_i=F)),
    "BhfBootstrap": ("bhf_bootstrap", _core.BhfBootstrap, BHF_PLAN_ARGS,
                     dict(X_smp_padded=F, mask_smp=F, X_pop_means=F, N_i=F, smp_area_idx_in_pop=I, beta_hat=F,
                          Xt_X_const=F, sum_X_const=F, n_i_const=F)),
    "BhfBootstrap.run": ("bhf_bootstrap", lambda **kw: BHF_PLAN.run(**kw), dict(keys=KEY3, acc=np.zeros(4)),
                         dict(keys=K, acc=F)),
    "ebp_indicators": ("ebp_indicators", _core.ebp_indicators,
                       dict(y=np.exp(YU).reshape(3, 4), mask=np.ones((3, 4)), N_i=np.full(3, 4.0), threshold=2.0,
                            indicators=127),
                       dict(y=F, mask=F, N_i=F)),
    "ebp_simulate": ("simulate_ebp", _core.ebp_simulate,
                     dict(rng_key=EBP_KEY, n_mc=3, threshold=2.0, indicators=127, **EBP_RAGGED),
                     dict(rng_key=K, **EBP_KINDS)),
    "ebp_generate": ("ebp_generate", _core.ebp_generate, dict(rng_key=EBP_KEY, d0=1, d1=3, width=5, **EBP_RAGGED),
                     dict(rng_key=K, **EBP_KINDS)),
    "ebp_population_from_keys": ("_generate_synthetic_population", _core.ebp_population_from_keys,
                                 dict(k1_areas=KEYS, k2_areas=KEYS[::-1].copy(), X_pop_padded=EBP_PADDED,
                                      beta=np.array([1.0, 0.5]), u_eblup=np.zeros(3), sigma_u_cond=np.full(3, 0.2),
                                      sigma_e=1.0, transformation="log", lmbda=0.0, shift=0.0),
                                 dict(k1_areas=K, k2_areas=K, X_pop_padded=F, beta=F, u_eblup=F, sigma_u_cond=F,
                                      transformation=M)),
    "EbpBootstrap": ("ebp_bootstrap", _core.EbpBootstrap,
                     dict(X_pop=XU, pop_offsets=EBP_OFFSETS, transformation="boxcox", indicators=127, n_mc=2,
                          **EBP_BOOT, **EBP_STATS),
                     dict(X_pop=F, pop_offsets=I, transformation=M, Xt_X_const=F, sum_X_const=F, n_i_const=F,
                          **EBP_BOOT_KINDS)),
    "EbpBootstrap.scores": ("ebp_bootstrap", lambda **kw: EBP_PLAN.scores(**kw), dict(keys=EBP_TRIPLES),
                            dict(keys=K)),
    "EbpBootstrap.accumulate": ("ebp_bootstrap", lambda **kw: EBP_PLAN.accumulate(**kw),
                                dict(keys=EBP_TRIPLES, acc=np.zeros((7, 3))), dict(keys=K, acc=F)),
    "ebp_bootstrap_census": ("ebp_bootstrap_census", _core.ebp_bootstrap_census,
                             dict(key_triple=EBP_TRIPLES[0], X_pop=XU, pop_offsets=EBP_OFFSETS,
                                  area_idx=np.array([0, 2, 4]), n_areas_total=5, numbering_width=4, width=6,
                                  beta_hat=np.array([1.0, 0.5]), sigma_u=0.5, sigma_e=1.0, transformation="log",
                                  lambda_param=0.0, shift=0.0),
                             dict(key_triple=K, X_pop=F, pop_offsets=I, area_idx=I, beta_hat=F, transformation=M)),
}
# Bounds of the index arguments: a value at the bound is out of range (an offset past the last row
# is refused like an index out of range; 4 is past both the 4 population areas of the BHF
# bootstrap and the 3 of the EBP bootstrap).
BOUND = {"area_indices": 3, "area_ids": 3, "area_idx": 5, "offsets": 13, "pop_offsets": 13, "smp_area_idx_in_pop": 4}
# Compiled names that are not kernels (constants, the pool's settings, the random-key functions
# checked in test_rng.py and test_other_arguments below) and the private test hooks.
NOT_KERNELS = {"FH_GRAD_ATOL", "FH_MAX_RESTARTS", "NE_GRAD_ATOL", "NE_MAX_RUNS", "get_num_threads", "set_num_threads",
               "usable_cpus", "prng_key", "prng_split", "prng_fold_in", "prng_normal", "prng_uniform", "threefry2x32",
               "_testing", "boxcox_outcome_floor"}

# Wrappers: (kernel names that may report, call, valid keyword arguments, {argument: kind}).
WRAPPERS = {
    "fit_fay_herriot_reml": (("fh_fit",), fh.fit_fay_herriot_reml, dict(init_params=np.zeros(3), X=X, y=Y, D=D),
                             dict(X=F, y=F, D=F)),
    "_fit_fay_herriot_batch": (("fh_fit_batch",), fh._fit_fay_herriot_batch,
                               dict(init_params=np.zeros(3), X=X, Y=np.vstack([Y, Y]), D=D, loss_fn=fh._ml_loss),
                               dict(X=F, Y=F, D=F)),
    "_reml_loss": (("fh_loss",), fh._reml_loss, dict(log_sigma_vec=np.zeros(1), X=X, y=Y, D=D), dict(X=F, y=F, D=F)),
    "estimate_mse_prasad_rao": (("estimate_mse_prasad_rao",), prasad_rao.estimate_mse_prasad_rao,
                                dict(X=X, y=Y, D=D, beta_hat=np.array([1.0, 0.5]), sigma_u2=0.3,
                                     beta_cov=np.eye(2) * 0.1, method="ML"),
                                dict(X=F, y=F, D=F, beta_hat=F, beta_cov=F, method=M)),
    "mse_bootstrap_area_fh": (("mse_bootstrap_area_fh", "bootstrap_area_sse"), bootstrap_area.mse_bootstrap_area_fh,
                              dict(X=X, D=D, beta_hat=np.array([1.0, 0.5]), sigma_u=0.5, method="REML", B=3,
                                   rng_key=_core.prng_key(2), progress_bar=False),
                              dict(X=F, D=F, beta_hat=F)),
    "_compute_sufficient_stats": (("sufficient_stats",), lmm._compute_sufficient_stats,
                                  dict(X=XU, y=YU, area_indices=AREA, n_areas=3), dict(X=F, y=F, area_indices=I)),
    "lmm_core_calc": (("lmm_core_calc",), lmm.lmm_core_calc,
                      dict(params=np.zeros(2), X=None, y=None, ni=NI, yi_sum=YI_SUM, Xi_sum=XI_SUM, XtX=XTX, Xty=XTY,
                           y_sq_sum=Y_SQ, method="REML"),
                      dict(params=F, ni=F, yi_sum=F, Xi_sum=F, XtX=F, Xty=F, method=M)),
    "evaluate_lmm_stats": (("evaluate_lmm_stats",), lmm.evaluate_lmm_stats,
                           dict(params=np.zeros(2), X=XU, y=YU, area_indices=AREA, n_areas=3, method="REML"),
                           dict(params=F, X=F, y=F, area_indices=I, method=M)),
    "fit_lmm_reml": (("fit_lmm",), lmm.fit_lmm_reml,
                     dict(init_params=np.zeros(2) - 0.5, X=XU, y=YU, area_indices=AREA, n_areas=3),
                     dict(init_params=F, X=F, y=F, area_indices=I)),
    "_fit_lmm_base": (("fit_lmm",), lmm._fit_lmm_base,
                      dict(init_params=np.zeros(2) - 0.5, X=XU, y=YU, area_indices=AREA, n_areas=3,
                           loss_fn=lmm.lmm_loss_ml, tol=1e-4, max_iter=100, method_str="ML"),
                      dict(method_str=M)),
    "predict_unit_eblup": (("predict_unit_eblup",), prediction.predict_unit_eblup,
                           dict(X=XU, y=YU, beta=np.array([1.0, 0.5]), sigma_u=0.5, sigma_e=1.0, area_ids=AREA,
                                n_areas=3),
                           dict(X=F, y=F, beta=F, area_ids=I)),
    "boxcox_transform": (("boxcox_transform",), boxcox.boxcox_transform, dict(y=np.exp(YU), lmbda=0.3), dict()),
    "boxcox_transform_positive": (("boxcox_transform_positive", "boxcox_transform"), boxcox.boxcox_transform_positive,
                                  dict(y=np.exp(YU), lmbda=0.3), dict()),
    "estimate_boxcox_lambda": (("estimate_boxcox_lambda", "NestedErrorDesign", "boxcox_profile_trial"),
                               estimation.estimate_boxcox_lambda,
                               dict(X_mat=XU, y_raw=np.exp(YU / 4), area_indices=AREA, n_areas=3),
                               dict(X_mat=F, y_raw=F, area_indices=I, n_areas=INT, max_iter=INT)),
    "analytical_mse_bhf": (("analytical_mse_bhf",), analytical_unit.analytical_mse_bhf,
                           dict(sigma_u2=0.4, sigma_e2=1.0, beta_cov=np.eye(2) * 0.01, X_pop_means=XPOP,
                                n_i_sample=np.array([4.0, 0.0, 3.0, 4.0]), var_cov_params=np.eye(2) * 0.01,
                                X_smp_means=XPOP),
                           dict(beta_cov=F, X_pop_means=F, n_i_sample=F, var_cov_params=F, X_smp_means=F)),
    "precompute_design_stats": (("precompute_design_stats",), bootstrap_unit.precompute_design_stats,
                                dict(X_smp_padded=XP, mask_smp=MASK), dict(X_smp_padded=F, mask_smp=F)),
    "fit_lmm_reml_newton_batched": (("fit_lmm_reml_newton_batched",), bootstrap_unit.fit_lmm_reml_newton_batched,
                                    dict(init_params=np.full((2, 2), -0.5), Xt_y=XTY_B, Xt_X=PXTX, sum_X=PSUMX,
                                         sum_y=SUMY_B, y_sq_sum=YSQ_B, mask=MASK, n_i=PNI, p=2, max_iter=8),
                                    dict(init_params=F, Xt_y=F, Xt_X=F, sum_X=F, sum_y=F, y_sq_sum=F, n_i=F, p=INT,
                                         max_iter=INT)),
    "_run_bootstrap_bhf_batch": (("_run_bootstrap_bhf_batch",), bootstrap_unit._run_bootstrap_bhf_batch,
                                 dict(keys=KEY3, X_smp_padded=XP, mask_smp=MASK, X_pop_means=XPOP, N_i=NPOP,
                                      smp_area_idx_in_pop=POP_IDX, beta_hat=np.array([1.0, 0.5]), sigma_u=0.5,
                                      sigma_e=1.0, Xt_X_const=PXTX, sum_X_const=PSUMX, n_i_const=PNI, p=2,
                                      infinite_pop=False),
                                 dict(X_smp_padded=F, mask_smp=F, X_pop_means=F, N_i=F, smp_area_idx_in_pop=I,
                                      beta_hat=F, Xt_X_const=F, sum_X_const=F, n_i_const=F, p=INT)),
    "mse_bootstrap_bhf": (("mse_bootstrap_bhf", "precompute_design_stats", "_run_bootstrap_bhf_batch"),
                          bootstrap_unit.mse_bootstrap_bhf,
                          dict(rng_key=_core.prng_key(4), n_reps=3, X_smp_padded=XP, mask_smp=MASK, X_pop_means=XPOP,
                               N_i=NPOP, smp_area_idx_in_pop=POP_IDX, beta_hat=np.array([1.0, 0.5]), sigma_u=0.5,
                               sigma_e=1.0, progress_bar=False),
                          dict(X_smp_padded=F, mask_smp=F, X_pop_means=F, N_i=F, smp_area_idx_in_pop=I, beta_hat=F,
                               n_reps=INT, batch_size=INT)),
}
# Integer options of the fits (max_iter, n_areas). (The area bootstrap's B and batch_size are
# value errors whatever their type: test_bootstrap_area.py.)
for _name, _ints in {"fit_fay_herriot_reml": ("max_iter",), "_fit_fay_herriot_batch": ("max_iter",),
                     "fit_lmm_reml": ("n_areas", "max_iter"), "evaluate_lmm_stats": ("n_areas",),
                     "_compute_sufficient_stats": ("n_areas",), "predict_unit_eblup": ("n_areas",)}.items():
    WRAPPERS[_name][3].update({k: INT for k in _ints})
WRAPPERS.update({
    "calc_gini": (("calc_gini",), ebp.calc_gini,
                  dict(y=np.exp(YU).reshape(3, 4), mask=np.ones((3, 4)), N_i=np.full(3, 4.0)),
                  dict(y=F, mask=F, N_i=F)),
    "simulate_ebp_padded": (("simulate_ebp_padded",), ebp.simulate_ebp_padded,
                            dict(rng_key=EBP_KEY, n_mc=3, X_pop_padded=EBP_PADDED, mask_pop=np.ones((3, 4)),
                                 threshold=2.0, indicator_fns=(ebp.calc_mean, ebp.calc_qsr), area_idx=[0, 2, 4],
                                 n_areas_total=5, **EBP_MODEL, **EBP_SCALARS),
                            dict(rng_key=K, X_pop_padded=F, mask_pop=F, area_idx=I, beta=F, u_eblup=F, gamma=F)),
    "_simulate_ebp_ragged": (("_simulate_ebp_ragged",), ebp._simulate_ebp_ragged,
                             dict(rng_key=EBP_KEY, n_mc=3, X_pop=XU, offsets=EBP_OFFSETS, area_idx=[0, 2, 4],
                                  n_areas_total=5, threshold=2.0, indicator_fns=(ebp.calc_median,), **EBP_MODEL,
                                  **EBP_SCALARS),
                             dict(rng_key=K, X_pop=F, offsets=I, area_idx=I, beta=F, u_eblup=F, gamma=F)),
    "_generate_synthetic_population": (("_generate_synthetic_population",), ebp._generate_synthetic_population,
                                       dict(k1_areas=KEYS, k2_areas=KEYS, X_pop_padded=EBP_PADDED,
                                            beta=np.array([1.0, 0.5]), u_eblup=np.zeros(3),
                                            sigma_u_cond=np.full(3, 0.2), sigma_e=1.0, lmbda=0.3, shift=0.0, max_N=4,
                                            transformation="boxcox"),
                                       dict(k1_areas=K, k2_areas=K, X_pop_padded=F, beta=F, u_eblup=F,
                                            sigma_u_cond=F)),
})
EBP_BOOT_WRAP = dict(n_mc=2, indicators=["mean", "gini"], progress_bar=False, **EBP_BOOT)


def _values(call):
    """A dictionary-valued wrapper as a tuple of its arrays (for the strided case's comparison)."""
    return lambda **kw: tuple(call(**kw).values())


WRAPPERS.update({
    "mse_bootstrap_ebp": (("mse_bootstrap_ebp", "precompute_design_stats"), _values(bootstrap_unit.mse_bootstrap_ebp),
                          dict(rng_key=EBP_KEY, n_reps=2, X_pop_padded=EBP_PADDED, mask_pop=np.ones((3, 4)),
                               **EBP_BOOT_WRAP),
                          dict(rng_key=K, X_pop_padded=F, mask_pop=F, **EBP_BOOT_KINDS)),
    "_mse_bootstrap_ebp_ragged": (("_mse_bootstrap_ebp_ragged", "precompute_design_stats"),
                                  _values(bootstrap_unit._mse_bootstrap_ebp_ragged),
                                  dict(rng_key=EBP_KEY, n_reps=2, X_pop=XU, pop_offsets=EBP_OFFSETS, **EBP_BOOT_WRAP),
                                  dict(rng_key=K, X_pop=F, pop_offsets=I, **EBP_BOOT_KINDS)),
    "_run_bootstrap_ebp_batch": (("_run_bootstrap_ebp_batch",), bootstrap_unit._run_bootstrap_ebp_batch,
                                 dict(keys=EBP_TRIPLES, n_mc=2, X_pop_padded=EBP_PADDED, mask_pop=np.ones((3, 4)),
                                      N_i=np.full(3, 4.0), p=2, indicator_fns=(ebp.calc_mean, ebp.calc_qsr),
                                      **EBP_BOOT, **EBP_STATS),
                                 dict(keys=K, X_pop_padded=F, mask_pop=F, N_i=F, Xt_X_const=F, sum_X_const=F,
                                      n_i_const=F, **EBP_BOOT_KINDS)),
})
# Argument names in the messages where a wrapper's parameter has another name.
SHOWN_AS = {"X_mat": "X", "method_str": "method"}


def _faults(kinds, core):
    for name, kind in kinds.items():
        if kind == M:
            yield name, "method"
            continue
        if kind == INT:
            yield name, "fraction"
            yield name, "huge"
            continue
        yield name, "dimension"
        yield name, "dtype"
        yield name, "strided"
        if not core:
            yield name, "none"
            yield name, "none_entry"
        if kind == F:
            yield name, "nan"
        if kind == I:
            yield name, "index"


def _bad(value, fault, kind, name, core):
    if fault == "method":
        return "MOM"  # unknown in any letter case
    if fault == "fraction":
        return 10.5
    if fault == "huge":
        return 2**70
    if fault == "none":
        return None
    a = np.asarray(value)
    if fault == "none_entry":
        a = a.astype(object)
        a.flat[0] = None
        return a
    if fault == "dimension":
        return a[None]
    if fault == "dtype":
        if not core:
            return a.astype(str)
        return a.astype(np.float64) if kind in (I, K) else a.astype(np.int32) if kind == F else a.astype(np.int64)
    if fault == "strided":
        return np.repeat(a, 2, axis=-1)[..., ::2]
    if fault == "nan":
        a = a.astype(np.float64).copy()
        a.flat[0] = np.nan
        return a
    if fault == "index":
        a = a.copy()
        a[-1] = BOUND[name]
        return a
    raise AssertionError(fault)


EXPECTED = {"dimension": ValueError, "dtype": TypeError, "strided": TypeError, "nan": ValueError, "index": ValueError,
            "method": ValueError, "fraction": TypeError, "huge": ValueError, "none": ValueError,
            "none_entry": ValueError}


# Wrapper arguments without the None faults: None is their default (all areas, no covariance
# term), or, for an indicator's y, any array is read as it is and an object array is a TypeError.
NONE_ACCEPTED = {("analytical_mse_bhf", "var_cov_params"), ("analytical_mse_bhf", "X_smp_means"),
                 ("simulate_ebp_padded", "area_idx"), ("_simulate_ebp_ragged", "area_idx"), ("calc_gini", "y")}


def _cases(table, core):
    for entry, (_, _, _, kinds, *_) in table.items():
        for name, fault in _faults(kinds, core):
            if fault.startswith("none") and (entry, name) in NONE_ACCEPTED:
                continue
            yield pytest.param(entry, name, fault, id=f"{entry}-{name}-{fault}")


@pytest.mark.parametrize("entry, name, fault", list(_cases(CORE, True)))
def test_compiled_entry_points(entry, name, fault):
    fn, call, args, kinds = CORE[entry]
    call(**args)  # the valid call goes through
    bad = dict(args, **{name: _bad(args[name], fault, kinds[name], name, True)})
    with pytest.raises(EXPECTED[fault]) as err:
        call(**bad)
    message = str(err.value)
    assert message.startswith(f"{fn}: {name}"), message


@pytest.mark.parametrize("entry, name, fault", list(_cases(WRAPPERS, False)))
def test_kernel_wrappers(entry, name, fault):
    fns, call, args, kinds = WRAPPERS[entry]
    good = call(**args)
    bad = dict(args, **{name: _bad(args.get(name), fault, kinds[name], name, False)})
    if fault == "strided":  # the wrapper copies a view into a contiguous array: same result
        again = call(**bad)
        pairs = zip(again, good) if isinstance(good, tuple) else [(again, good)]
        for u, v in pairs:
            np.testing.assert_array_equal(np.asarray(u), np.asarray(v))
        return
    with pytest.raises(EXPECTED[fault]) as err:
        call(**bad)
    message = str(err.value)
    shown = SHOWN_AS.get(name, name)
    assert any(message.startswith(f"{fn}: {shown}") for fn in fns), message
    if fault == "huge":
        assert str(2**70) in message, message  # the value as given, not wrapped or rounded
    if fault.startswith("none"):
        assert "got None" in message, message  # not the NaN that NumPy would read it as


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _core.prng_split([1, 2, 3], 2), ValueError, r"prng_split: key must have shape \(2,\)"),
        (lambda: _core.prng_split(np.array([1.0, 2.0]), 2), TypeError, "prng_split: key must be an array"),
        (lambda: _core.prng_normal(_core.prng_key(0), 2, "int8"), ValueError, 'prng_normal: dtype must be "float64"'),
        (lambda: _core.threefry2x32([0, 0], [[0, 0]]), ValueError, r"threefry2x32: ctr must have shape \(2,\)"),
        (lambda: _core.prng_key(1.5), TypeError, "prng_key: seed must be an integer"),
        (lambda: _core.norm_ppf(np.array([0.5, np.nan])), ValueError, r"norm_ppf: p must lie in \[0, 1\]"),
        (lambda: boxcox.inverse_transform(YU, 0.3, "sqrt"), ValueError, "unknown transformation 'sqrt'"),
        (lambda: _core.boxcox_inverse(YU, 0.3, "sqrt"), ValueError, 'inverse_transform: kind must be "boxcox", "log" or "none"'),
        (lambda: _core.nested_error_fit(np.zeros(2), XU, YU, AREA, 0, "REML", 1e-4, 10, True), ValueError,
         r"fit_lmm: n_areas must be an integer in \[1, "),
        (lambda: _core.fh_loss("REML", 0.0, X, Y, D, 3), ValueError, r"fh_loss: order must be an integer in \[0, 2\]"),
        # a scalar given as None is named as such, not as the NaN NumPy reads it as
        (lambda: lmm.fit_lmm_reml(np.zeros(2), XU, YU, AREA, 3, tol=None), ValueError,
         "^fit_lmm: tol must be a real number, got None$"),
        (lambda: prediction.predict_unit_eblup(XU, YU, np.zeros(2), None, 1.0, AREA, 3), ValueError,
         "^predict_unit_eblup: sigma_u must be a real number, got None$"),
        (lambda: boxcox.boxcox_transform(YU, np.array(None)), ValueError,
         "^boxcox_transform: lmbda must hold real numbers, got None$"),
    ],
)
def test_other_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_every_compiled_entry_point_is_in_the_table():
    # A kernel added to _core without a row here would skip every boundary check above.
    public = {name for name in dir(_core) if not name.startswith("__")}
    listed = {entry.split(".")[0] for entry in CORE}  # "EbpBootstrap.scores": a method of EbpBootstrap
    missing = public - listed - NOT_KERNELS
    assert not missing, f"compiled entry points without boundary cases: {sorted(missing)}"
    assert not (listed - public), "table rows for names _core does not have"
    for name in public - NOT_KERNELS:
        assert callable(getattr(_core, name))


@pytest.mark.parametrize(
    "call, error, message",
    [
        # area codes printed as given: 2**64 - 1 not as -1, 1e30 not as -9223372036854775808
        (lambda: lmm.fit_lmm_reml(np.zeros(2), XU, YU, np.r_[AREA[:-1], 0].astype(np.uint64) + np.r_[np.zeros(11, np.uint64), np.uint64(2**64 - 1)], 3),
         ValueError, "fit_lmm: area_indices holds 18446744073709551615 at position 11, beyond the int64 range"),
        (lambda: lmm.fit_lmm_reml(np.zeros(2), XU, YU, np.r_[AREA[:-1], 1e30], 3), ValueError,
         r"fit_lmm: area_indices must hold integer area codes, got 1e\+30 at position 11"),
        (lambda: prediction.predict_unit_eblup(XU, YU, np.zeros(2), 1.0, 1.0, [*AREA[:-1].tolist(), 2**70], 3),
         ValueError, "predict_unit_eblup: area_ids holds 1180591620717411303424 at position 11"),
    ],
)
def test_index_values_are_shown_as_given(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_test_hooks_are_private():
    assert not hasattr(_core, "bfgs_minimize_test")
    assert hasattr(_core._testing, "bfgs_minimize_test")
    for hook in ("ebp_mc_area", "ebp_back_transform", "normal_f32_from_words", "ebp_scalar_baseline",
                 "ebp_bootstrap_parts", "normals_f64"):
        assert hasattr(_core._testing, hook) and not hasattr(_core, hook)
