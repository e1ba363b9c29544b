// token box: see issue
