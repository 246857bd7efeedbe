import os


class Variable:
    """Global variables from AIRFLOW_VAR_<KEY> environment variables."""

    @classmethod
    def get(cls, key, default_var=None):
        return os.environ.get("AIRFLOW_VAR_" + key.upper(), default_var)
