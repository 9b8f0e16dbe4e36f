def fit_fay_herriot_reml(init_params, X, y, D, tol=0.0001, max_iter=100):
    raise NotImplementedError("Fay-Herriot fit not built yet")


def fit_fay_herriot_ml(init_params, X, y, D, tol=0.0001, max_iter=100):
    raise NotImplementedError("Fay-Herriot fit not built yet")
