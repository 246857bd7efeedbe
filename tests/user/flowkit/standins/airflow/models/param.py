class Param:
    """A DAG parameter definition: its default and JSON-schema keywords."""

    def __init__(self, default=None, description=None, **schema):
        self.value = default
        self.description = description
        self.schema = dict(schema)
