import ombrel
