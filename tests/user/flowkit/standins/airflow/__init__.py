"""A stand-in for the Airflow package, put on the path by the flowkit tests
only: exactly the surface the task runner uses (`airflow.models.Param` and
`airflow.models.Variable`, whose `get` reads AIRFLOW_VAR_<KEY> environment
variables as Airflow does without a metadata database)."""
