"""The variational engine of the deep model and its dtype."""
