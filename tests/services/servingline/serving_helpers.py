"""Shared helpers of the model host client tests."""
from tarvenacore.api_k8s import ModelVersionInfo

TOKEN = "tok-1"


def version(text):
    return ModelVersionInfo.create_from_version(text)
