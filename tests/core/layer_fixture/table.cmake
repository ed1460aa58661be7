# Layers core -> basis -> operator, as talvo_layer writes them.
set(TALVO_ALLOWED_core core)
list(APPEND TALVO_CHECKED_LAYERS core)
set(TALVO_ALLOWED_basis basis core)
list(APPEND TALVO_CHECKED_LAYERS basis)
set(TALVO_ALLOWED_operator operator basis core)
list(APPEND TALVO_CHECKED_LAYERS operator)
