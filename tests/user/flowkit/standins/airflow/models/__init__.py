from airflow.models.param import Param
from airflow.models.variable import Variable

__all__ = ["Param", "Variable"]
